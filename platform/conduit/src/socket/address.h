// Addresses of the socket transport: how a component's address is found, and
// the private directory of default local addresses. The text forms are in
// socket/address_text.h, resolution and connecting in socket/net_address.h.
//
// Internal to the runtime. Everything here may be called from any thread; the
// functions that fail throw ConnectError with a message naming the component
// and the address.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_H

#include "socket/address_text.h"

#include <string>

namespace vemra::proglibs::conduit::detail {

// One of the forms of socket/address_text.h; ConnectError naming `component`
// and the reason otherwise.
SocketAddress ParseAddress(const std::string& component, const std::string& text);

// The address of `component`: `explicitAddress` when not empty, else the
// setting (SetAddress), else the environment variable, else the default.
SocketAddress ResolveSocketAddress(const std::string& component, const std::string& explicitAddress);

// Until the link carries frames over TCP: ConnectError naming `component`
// for a tcp: or tls: address, so that nothing treats one as a path.
void RequireLocalAddress(const std::string& component, const SocketAddress& address);

// The environment variable that names the address of `component`.
std::string AddressVariable(const std::string& component);

// The address set with SetAddress, or empty (kept in socket/settings.cpp).
std::string ConfiguredAddress(const std::string& component);

// For a default address: checks that the directory of its socket is a real
// directory owned by the current user and closed to everybody else; with
// `create`, makes it (0700) when it does not exist. ConnectError otherwise;
// false when it does not exist and `create` is false (so there is no server).
bool PreparePrivateDirectory(const std::string& component, const SocketAddress& address, bool create);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_H
