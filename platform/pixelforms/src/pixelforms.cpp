#include <vemra/iface/pixelforms/pixelforms.h>

namespace vemra::iface::pixelforms {

InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vemra::iface::pixelforms
