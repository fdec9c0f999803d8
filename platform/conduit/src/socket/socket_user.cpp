#include "socket/socket_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vemra::proglibs::conduit::detail {
namespace {

// The kernel answers at once; this bounds a kernel that does not.
constexpr int kAnswerMs = 1000;

// States in which the peer's socket belongs to a connection its process
// still holds (a TIME_WAIT socket, or a listening one at the same address,
// is somebody else's or nobody's).
bool Connected(unsigned state) {
  return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2 || state == TCP_CLOSE_WAIT ||
         state == TCP_CLOSING || state == TCP_LAST_ACK;
}

}  // namespace

bool PeerUsers::Open(std::string& failure) {
  if (netlink_) return true;
  netlink_.Reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink_) {
    failure = std::string("cannot open the kernel's socket diagnostics: ") + std::strerror(errno);
    return false;
  }
  return true;
}

int PeerUsers::Ask(int family, const unsigned char* peer, std::uint16_t peerPort, const unsigned char* local,
                   std::uint16_t localPort, uid_t& uid) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;   // one socket, by its exact endpoints; no dump
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = static_cast<unsigned char>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;   // looked at in the answer
  // The socket sought is the peer's: its own end first.
  const std::size_t size = family == AF_INET ? 4 : 16;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = peerPort;
  id.idiag_dport = localPort;
  std::memcpy(id.idiag_src, peer, size);
  std::memcpy(id.idiag_dst, local, size);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_.Get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return errno != 0 ? errno : EIO;
  }
  alignas(nlmsghdr) unsigned char answer[8192];
  for (;;) {
    pollfd wait{netlink_.Get(), POLLIN, 0};
    const int ready = poll(&wait, 1, kAnswerMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ETIMEDOUT;
    const ssize_t got = recv(netlink_.Get(), answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return got < 0 ? errno : EIO;
    auto length = static_cast<unsigned>(got);
    for (auto* part = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(part, length); part = NLMSG_NEXT(part, length)) {
      if (part->nlmsg_seq != sequence_) continue;   // the late answer to an earlier request
      if (part->nlmsg_type == NLMSG_ERROR) {
        const int error = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(part))->error;
        return error != 0 ? error : ENOENT;
      }
      if (part->nlmsg_type == NLMSG_DONE) return ENOENT;
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(part));
      // Exactly the connection asked about, from the peer's side.
      if (found->id.idiag_sport != peerPort || found->id.idiag_dport != localPort ||
          std::memcmp(found->id.idiag_src, peer, size) != 0 || std::memcmp(found->id.idiag_dst, local, size) != 0) {
        return ENOENT;
      }
      if (!Connected(found->idiag_state) || found->idiag_inode == 0) return ESRCH;
      uid = static_cast<uid_t>(found->idiag_uid);
      return 0;
    }
  }
}

bool PeerUsers::UserOf(int fd, uid_t& uid, std::string& failure) {
  if (!Open(failure)) return false;
  sockaddr_storage peer{}, local{};
  socklen_t peerLength = sizeof peer, localLength = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    failure = std::string("cannot read the connection's endpoints: ") + std::strerror(errno);
    return false;
  }
  int error = EAFNOSUPPORT;
  if (peer.ss_family == AF_INET && local.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    error = Ask(AF_INET, reinterpret_cast<const unsigned char*>(&p.sin_addr), p.sin_port,
                reinterpret_cast<const unsigned char*>(&l.sin_addr), l.sin_port, uid);
  } else if (peer.ss_family == AF_INET6 && local.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    // IPv4 written as IPv6: the peer's socket may be either.
    if (IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&l.sin6_addr)) {
      error = Ask(AF_INET, &p.sin6_addr.s6_addr[12], p.sin6_port, &l.sin6_addr.s6_addr[12], l.sin6_port, uid);
    }
    if (error != 0 && error != ESRCH) {
      error = Ask(AF_INET6, p.sin6_addr.s6_addr, p.sin6_port, l.sin6_addr.s6_addr, l.sin6_port, uid);
    }
  }
  if (error == 0) return true;
  switch (error) {
    case ENOENT: failure = "the kernel's socket diagnostics do not know the peer's socket"; break;
    case ESRCH: failure = "the peer's socket is no longer held by any process"; break;
    case ETIMEDOUT: failure = "the kernel's socket diagnostics did not answer"; break;
    case EAFNOSUPPORT: failure = "the connection is neither IPv4 nor IPv6"; break;
    default:
      failure = std::string("the kernel's socket diagnostics failed: ") + std::strerror(error);
      if (error != EINVAL) netlink_.Reset();   // opened again for the next lookup
  }
  return false;
}

}  // namespace vemra::proglibs::conduit::detail
