#include "common/version.h"

// The runtime's handshake constants (internal to conduit, compiled in here
// as constants only; nothing of the runtime's internals is linked).
#include "socket/handshake.h"

namespace korvel_tools {

std::string ComponentVersion() { return KORVEL_COMPONENT_VERSION; }

std::string InterfaceVersion() { return KORVEL_INTERFACE_VERSION; }

unsigned RuntimeProtocolVersion() { return vemra::proglibs::conduit::detail::kProtocolVersion; }

std::string VersionText(const std::string& program) {
  return program + " " + ComponentVersion() + "\ninterface version " + InterfaceVersion() +
         ", runtime protocol version " + std::to_string(RuntimeProtocolVersion());
}

}  // namespace korvel_tools
