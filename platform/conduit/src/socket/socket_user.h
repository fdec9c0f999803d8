// Which user the process at the other end of a loopback TCP connection runs
// as: a local socket carries its peer's credentials (SO_PEERCRED), TCP does
// not, but both ends of a loopback connection are sockets of this machine,
// and the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) tell
// the owner of any of them. The peer's own socket is looked up by the exact
// endpoints of the connection, from its side: its address and port, then
// ours. Only a socket a process still holds, in a connected state, counts:
// a socket in TIME_WAIT or one no process holds any more has no owner the
// kernel would say (it answers 0, root, for those), and is taken as not
// known.
//
// A listener keeps one PeerUsers for its accept loop: its netlink socket is
// opened once (Open, at start, so that it exists when descriptors run
// short) and reused for every lookup. Not thread-safe; each lookup is one
// request and one answer, both local to the kernel, with a bounded wait.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_SOCKET_USER_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_SOCKET_USER_H

#include "socket/fd.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vemra::proglibs::conduit::detail {

class PeerUsers {
 public:
  // Opens the netlink socket if it is not open; false with `failure` when
  // it cannot be.
  bool Open(std::string& failure);
  // The user owning the other end of `fd`, a connected TCP socket whose
  // peer is on this machine (loopback). False with `failure` ("the kernel's
  // socket diagnostics do not know the peer's socket") when the kernel does
  // not say.
  bool UserOf(int fd, uid_t& uid, std::string& failure);

 private:
  // One exact lookup in `family` (AF_INET, or AF_INET6 also for IPv4
  // written as IPv6); 0 with the uid, or the error number (ENOENT: no such
  // socket; ESRCH: one that no process holds).
  int Ask(int family, const unsigned char* peer, std::uint16_t peerPort, const unsigned char* local,
          std::uint16_t localPort, uid_t& uid);

  UniqueFd netlink_;
  std::uint32_t sequence_ = 0;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_SOCKET_USER_H
