// The interface version: what the root stub sends and what a client compares
// the server's answer with. Defined in korvelconnector.cpp, built when the
// library is loaded.
#ifndef KORVEL_SRC_VERSION_H
#define KORVEL_SRC_VERSION_H

#include <string>

namespace vemra::iface::Korvel {
extern const std::string InterfaceVersion;
}  // namespace vemra::iface::Korvel

#endif  // KORVEL_SRC_VERSION_H
