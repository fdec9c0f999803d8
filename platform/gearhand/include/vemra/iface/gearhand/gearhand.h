// gearhand: a sibling interface component whose types Korvel's records embed.
#ifndef VEMRA_IFACE_GEARHAND_GEARHAND_H
#define VEMRA_IFACE_GEARHAND_GEARHAND_H

#include <vemra/proglibs/conduit/conduit.h>

namespace vemra::iface::gearhand {

// The component's brokers record. Korvel's own record has it as a virtual
// base, so one record serves every component a message touches.
struct CONDUIT_API InterfaceBrokers {
  virtual ~InterfaceBrokers();
};

}  // namespace vemra::iface::gearhand

#endif  // VEMRA_IFACE_GEARHAND_GEARHAND_H
