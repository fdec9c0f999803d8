// Socket activation: a listening socket handed over by the service manager.
//
// A service manager (systemd, or anything that speaks its protocol) binds
// the server's socket itself and starts the server with the socket open as
// descriptor 3 onwards, telling it so in the environment:
//   LISTEN_PID      the process meant (ours, or the descriptors are not ours)
//   LISTEN_FDS      how many descriptors, from 3 on
//   LISTEN_FDNAMES  their names, separated by ':' (optional)
// The runtime reads them once per process, when it is loaded (before the
// program's main, while the process has one thread: changing the
// environment is not safe while another thread may read it): it marks each
// descriptor close-on-exec and removes the three variables, so children
// neither see them nor inherit the sockets. A registration that asks for
// activation (SocketSettings::socketActivation) then checks and gets the
// descriptor named after its component (FileDescriptorName=KORVEL in the
// socket unit), or the only one when a single one was passed.
//
// Only listening AF_UNIX stream sockets bound to a file are taken; anything
// else is a ConnectError that says what was found.
//
// Internal to the runtime; thread-safe (one process-wide table, locked).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACTIVATION_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACTIVATION_H

#include "socket/address.h"
#include "socket/fd.h"

#include <string>

namespace vemra::proglibs::conduit::detail {

struct ActivatedSocket {
  UniqueFd fd;              // listening, non-blocking, close-on-exec
  SocketAddress address;    // "unix:" and the path it is bound to
};

// The inherited listening socket for `component`; each is handed out once.
// ConnectError naming the component when the process inherited none, the
// variables are malformed or meant for another process, no descriptor fits
// the component, or the descriptor is not a listening AF_UNIX stream socket
// bound to a path.
ActivatedSocket TakeActivatedSocket(const std::string& component);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ACTIVATION_H
