// Where the server listens and where clients look for it.
//
// Without a setting, the runtime uses the component's default address for
// the current user (or CONDUIT_ADDRESS_KORVEL when it is set); --address
// names another one for this process, e.g. "unix:/tmp/printer.socket".
#ifndef KORVEL_TOOLS_COMMON_ADDRESS_H
#define KORVEL_TOOLS_COMMON_ADDRESS_H

#include <string>

namespace korvel_tools {

// Uses `address` (when not empty) for the component of the interface.
// Empty on success, else why the address cannot be used.
std::string UseAddress(const std::string& address);

// The address the server of the interface listens at (or a client looks for it).
std::string CurrentAddress();

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_ADDRESS_H
