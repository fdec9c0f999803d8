#include <vemra/iface/gearhand/gearhand.h>

namespace vemra::iface::gearhand {

InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vemra::iface::gearhand
