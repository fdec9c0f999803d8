#include <vemra/iface/jobtune/jobtune.h>

namespace vemra::iface::jobtune {

InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vemra::iface::jobtune
