// jobtune: a sibling interface component whose types Korvel's records embed.
#ifndef VEMRA_IFACE_JOBTUNE_JOBTUNE_H
#define VEMRA_IFACE_JOBTUNE_JOBTUNE_H

#include <vemra/proglibs/conduit/conduit.h>

namespace vemra::iface::jobtune {

// The component's brokers record. Korvel's own record has it as a virtual
// base, so one record serves every component a message touches.
struct CONDUIT_API InterfaceBrokers {
  virtual ~InterfaceBrokers();
};

}  // namespace vemra::iface::jobtune

#endif  // VEMRA_IFACE_JOBTUNE_JOBTUNE_H
