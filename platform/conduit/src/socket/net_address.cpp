#include "socket/net_address.h"

#include "thread_annotations.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

namespace vemra::proglibs::conduit::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUnencrypted[] =
    "plain tcp: carries job data unencrypted and is only for loopback addresses; use a tls: address, or set "
    "SocketSettings::allowUnencryptedNetwork";

std::string Where(const SocketAddress& address, const std::string& where) {
  return where.empty() ? address.text : where;
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A getaddrinfo that the caller stops waiting for at its deadline. The
// lookup runs on a detached thread that owns its half of the state; when
// the caller has gone, the thread frees the result itself.
struct Lookup {
  Mutex mutex;
  CondVar finished;
  bool done GUARDED_BY(mutex) = false;
  bool abandoned GUARDED_BY(mutex) = false;
  int status GUARDED_BY(mutex) = 0;
  int error GUARDED_BY(mutex) = 0;
  addrinfo* result GUARDED_BY(mutex) = nullptr;
};

int ResolveBounded(const std::string& host, const std::string& service, const addrinfo& hints,
                   Clock::time_point deadline, addrinfo*& result, bool& timedOut) {
  auto lookup = std::make_shared<Lookup>();
  const auto resolve = [lookup, host, service, hints] {
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int error = errno;
    const MutexLock lock(lookup->mutex);
    if (lookup->abandoned) {
      if (found != nullptr) freeaddrinfo(found);
      return;
    }
    lookup->status = status;
    lookup->error = error;
    lookup->result = found;
    lookup->done = true;
    lookup->finished.NotifyAll();
  };
  try {
    std::thread(resolve).detach();
  } catch (const std::system_error&) {
    errno = EAGAIN;   // no thread to spare: a failure now rather than a wait without bound
    return EAI_SYSTEM;
  }
  const MutexLock lock(lookup->mutex);
  if (!lookup->finished.WaitUntil(lookup->mutex, deadline, [&]() REQUIRES(lookup->mutex) { return lookup->done; })) {
    lookup->abandoned = true;
    timedOut = true;
    return EAI_AGAIN;
  }
  result = lookup->result;
  errno = lookup->error;
  return lookup->status;
}

std::string Reason(int error) {
  switch (error) {
    case ECONNREFUSED: return "connection refused (nothing listens there)";
    case ETIMEDOUT: return "timed out";
    case EHOSTUNREACH: return "no route to the host";
    case ENETUNREACH: return "the network is unreachable";
    default: return std::strerror(error);
  }
}

// One attempt; the error number when it fails (ETIMEDOUT at `until`).
int TryConnect(const Endpoint& endpoint, Clock::time_point until, UniqueFd& connected) {
  UniqueFd socket(::socket(endpoint.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket) return errno;
  int result = connect(socket.Get(), endpoint.Get(), endpoint.length);
  if (result != 0 && errno != EINPROGRESS && errno != EINTR) return errno;
  if (result != 0) {
    for (;;) {
      pollfd wait{socket.Get(), POLLOUT, 0};
      const int ready = poll(&wait, 1, MillisecondsUntil(until));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) return ETIMEDOUT;
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    if (error != 0) return error;
  }
  const int on = 1;
  setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connected = std::move(socket);
  return 0;
}

bool UnencryptedAllowed() { return GetSocketSettings().allowUnencryptedNetwork; }

}  // namespace

std::string DescribeEndpoint(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::vector<Endpoint> ResolveEndpoints(const SocketAddress& address, bool passive, Clock::time_point deadline) {
  if (!address.IsNetwork()) throw ConnectError("address " + address.text + " is not a network address");
  addrinfo hints{};
  hints.ai_family = address.hostKind == HostKind::kIpv4 ? AF_INET
                    : address.hostKind == HostKind::kIpv6 ? AF_INET6
                                                          : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0) |
                   (address.hostKind == HostKind::kName ? 0 : AI_NUMERICHOST);
  const std::string service = std::to_string(address.port);
  addrinfo* found = nullptr;
  bool timedOut = false;
  int status = 0;
  if (address.hostKind == HostKind::kName) {
    status = ResolveBounded(address.host, service, hints, deadline, found, timedOut);
  } else {
    status = getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found);   // no lookup: returns at once
  }
  if (timedOut) {
    throw ConnectError("cannot resolve the host of " + address.text + ": no answer within the time limit");
  }
  if (status != 0) {
    const std::string why = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    throw ConnectError("cannot resolve the host of " + address.text + ": " + why);
  }
  std::vector<Endpoint> endpoints;
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
    if (each->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (each->ai_family != AF_INET && each->ai_family != AF_INET6) continue;
    Endpoint endpoint;
    std::memcpy(&endpoint.storage, each->ai_addr, each->ai_addrlen);
    endpoint.length = each->ai_addrlen;
    // The resolver may give an address twice (once per protocol it knows).
    const bool seen = std::any_of(endpoints.begin(), endpoints.end(), [&](const Endpoint& other) {
      return other.length == endpoint.length && std::memcmp(&other.storage, &endpoint.storage, endpoint.length) == 0;
    });
    if (!seen) endpoints.push_back(endpoint);
  }
  freeaddrinfo(found);
  if (endpoints.empty()) throw ConnectError("cannot resolve the host of " + address.text + ": no IPv4 or IPv6 address");
  return endpoints;
}

UniqueFd ConnectTcp(const SocketAddress& address, Clock::time_point deadline, const std::string& where) {
  const std::string failed = "cannot connect to " + Where(address, where) + ": ";
  if (address.port == 0) throw ConnectError(failed + "port 0 is only for listening");
  std::vector<Endpoint> endpoints = ResolveEndpoints(address, false, deadline);
  if (address.transport == Transport::kTcp && !UnencryptedAllowed()) {
    const auto remote = std::remove_if(endpoints.begin(), endpoints.end(),
                                       [](const Endpoint& endpoint) { return !IsLoopback(endpoint.Get()); });
    if (remote == endpoints.begin()) {
      throw ConnectError(failed + DescribeEndpoint(endpoints.front()) + " is not a loopback address; " + kUnencrypted);
    }
    endpoints.erase(remote, endpoints.end());
  }
  std::string answers;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto now = Clock::now();
    const auto share = (deadline - now) / static_cast<long>(endpoints.size() - i);
    UniqueFd connected;
    const int error = TryConnect(endpoints[i], now >= deadline ? now : now + share, connected);
    if (error == 0) return connected;
    answers += (answers.empty() ? "" : "; ") + DescribeEndpoint(endpoints[i]) + ": " + Reason(error);
  }
  throw ConnectError(failed + answers);
}

TcpListener ListenTcp(const SocketAddress& address, Clock::time_point deadline, const std::string& where) {
  const std::string failed = "cannot listen at " + Where(address, where) + ": ";
  const std::vector<Endpoint> endpoints = ResolveEndpoints(address, true, deadline);
  const Endpoint& endpoint = endpoints.front();
  if (address.transport == Transport::kTcp && !IsLoopback(endpoint.Get()) && !UnencryptedAllowed()) {
    throw ConnectError(failed + DescribeEndpoint(endpoint) + " is not a loopback address; " + kUnencrypted);
  }
  TcpListener listener;
  listener.socket.Reset(::socket(endpoint.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!listener.socket) throw ConnectError(failed + std::strerror(errno));
  const int on = 1;
  setsockopt(listener.socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener.socket.Get(), endpoint.Get(), endpoint.length) != 0) {
    throw ConnectError(failed + DescribeEndpoint(endpoint) + ": " + std::strerror(errno));
  }
  if (listen(listener.socket.Get(), SOMAXCONN) != 0) throw ConnectError(failed + std::strerror(errno));
  Endpoint bound;
  bound.length = sizeof bound.storage;
  if (getsockname(listener.socket.Get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
    throw ConnectError(failed + std::strerror(errno));
  }
  listener.port = ntohs(bound.storage.ss_family == AF_INET
                            ? reinterpret_cast<const sockaddr_in*>(&bound.storage)->sin_port
                            : reinterpret_cast<const sockaddr_in6*>(&bound.storage)->sin6_port);
  listener.text = (address.transport == Transport::kTls ? "tls:" : "tcp:") +
                  HostAndPort(address.host, address.hostKind, listener.port);
  return listener;
}

std::string CheckNetworkPeer(const SocketAddress& address, const sockaddr* peer, socklen_t length) {
  if (address.transport != Transport::kTcp || IsLoopback(peer) || UnencryptedAllowed()) return {};
  return "refusing a plain tcp: client from " + DescribeEndpoint(peer, length) +
         ", which is not a loopback address; " + kUnencrypted;
}

std::string RemoteEndpoint(int fd) {
  Endpoint peer;
  peer.length = sizeof peer.storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) return "?";
  return DescribeEndpoint(peer);
}

std::string HostKey(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return "?";
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "::1";
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, v6.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

namespace {

// Claims by key: "c <address> <port>" for a client's local end, "l <address>
// <port>" for a listening socket (address "*" for a wildcard). An IPv4
// address written as IPv6 (::ffff:a.b.c.d) is keyed as IPv4, so both forms
// of one connection meet.
struct Claims {
  Mutex mutex;
  std::map<std::string, int> counts GUARDED_BY(mutex);
};

Claims& TheClaims() {
  static Claims* const claims = new Claims;   // claims may be let go at exit
  return *claims;
}

// One end of a TCP connection or a listening socket, as the claims key it.
struct EndKey {
  std::string address;
  std::uint16_t port = 0;
  bool wildcard = false;
};

bool KeyOf(const sockaddr_storage& storage, EndKey& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    end.wildcard = v4.sin_addr.s_addr == htonl(INADDR_ANY);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    end.port = ntohs(v4.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    end.wildcard = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    end.port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  end.address = text;
  return true;
}

// The local end of `fd` (getsockname), or with `peer` its remote end.
bool EndKeyOf(int fd, bool peer, EndKey& end) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) return false;
  return KeyOf(storage, end);
}

}  // namespace

EndpointClaim& EndpointClaim::operator=(EndpointClaim&& other) noexcept {
  if (this != &other) {
    EndpointClaim dropped(std::move(*this));
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

EndpointClaim EndpointClaim::Register(std::string key) {
  Claims& claims = TheClaims();
  const MutexLock lock(claims.mutex);
  ++claims.counts[key];
  return EndpointClaim(std::move(key));
}

EndpointClaim::~EndpointClaim() {
  if (key_.empty()) return;
  Claims& claims = TheClaims();
  const MutexLock lock(claims.mutex);
  const auto found = claims.counts.find(key_);
  if (found != claims.counts.end() && --found->second == 0) claims.counts.erase(found);
}

EndpointClaim ClaimClientEndpoint(int fd) {
  EndKey local;
  if (!EndKeyOf(fd, false, local)) return EndpointClaim();
  return EndpointClaim::Register("c " + local.address + " " + std::to_string(local.port));
}

EndpointClaim ClaimListeningEndpoint(int fd) {
  EndKey local;
  if (!EndKeyOf(fd, false, local)) return EndpointClaim();
  const std::string address = local.wildcard ? std::string("*") : local.address;
  return EndpointClaim::Register("l " + address + " " + std::to_string(local.port));
}

bool PeerIsOwnEndpoint(int fd) {
  EndKey peer;
  if (!EndKeyOf(fd, true, peer)) return false;
  const std::string& address = peer.address;
  const std::string at = " " + std::to_string(peer.port);
  Claims& claims = TheClaims();
  const MutexLock lock(claims.mutex);
  const auto claimed = [&](const std::string& key) REQUIRES(claims.mutex) { return claims.counts.count(key) != 0; };
  // A server's peer is one of our clients; a client's peer is our listening
  // socket, at its address or at any when it listens at a wildcard (no other
  // process can listen at the same port then).
  return claimed("c " + address + at) || claimed("l " + address + at) || claimed("l *" + at);
}

}  // namespace vemra::proglibs::conduit::detail
