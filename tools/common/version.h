// What a program's --version prints.
//
//   korvel-printd 4.0.0
//   interface version 4.0.0 (idl/korvel.idl), runtime protocol version 1
//
// Three numbers that move separately: the component's release (the CMake
// project version), the interface version that client and server compare
// in the root reply, and the version of the runtime's socket handshake that
// both ends must speak.
#ifndef KORVEL_TOOLS_COMMON_VERSION_H
#define KORVEL_TOOLS_COMMON_VERSION_H

#include <string>

namespace korvel_tools {

// The component's release, e.g. "4.0.0".
std::string ComponentVersion();
// The interface version exchanged in the root reply, "4.0.0".
std::string InterfaceVersion();
// The protocol version of the runtime's socket handshake.
unsigned RuntimeProtocolVersion();

// The whole --version text of `program` (two lines, no newline at the end).
std::string VersionText(const std::string& program);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_VERSION_H
