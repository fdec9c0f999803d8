// Network addresses (tcp:, tls:) at work: resolving a host, connecting within
// a deadline, listening, and the rule that keeps job data off the network in
// the clear.
//
// Plain tcp: carries everything unencrypted, so it is only for loopback: a
// client connects over it only to loopback addresses, a server listens only
// at one and accepts only peers that come from one, unless
// SocketSettings::allowUnencryptedNetwork says otherwise. tls: may go
// anywhere.
//
// Internal to the runtime. Every function may be called from any thread;
// those that fail throw ConnectError naming the address.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_NET_ADDRESS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_NET_ADDRESS_H

#include "socket/address_text.h"
#include "socket/fd.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// One socket address a host name stands for.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "192.0.2.7:5000", "[2001:db8::1]:5000"; "?" for a family other than IPv4
// and IPv6.
std::string DescribeEndpoint(const sockaddr* address, socklen_t length);
inline std::string DescribeEndpoint(const Endpoint& endpoint) {
  return DescribeEndpoint(endpoint.Get(), endpoint.length);
}

// 127.0.0.0/8, ::1, and IPv4 loopback written as an IPv6 address
// (::ffff:127.x.y.z).
bool IsLoopback(const sockaddr* address);

// The socket addresses of a tcp: or tls: address, in the resolver's order.
// A name is resolved with getaddrinfo on a thread of its own, so a slow name
// service makes the caller wait no later than `deadline` (the lookup is then
// abandoned). `passive`: for listening (a wildcard address is allowed).
std::vector<Endpoint> ResolveEndpoints(const SocketAddress& address, bool passive,
                                       std::chrono::steady_clock::time_point deadline);

// Connects to a tcp: or tls: address: tries every address its host stands for
// in turn (each gets an equal share of the time that is left, the last one
// all of it), non-blocking and within `deadline`. The socket comes back
// connected, non-blocking, close-on-exec and with TCP_NODELAY. ConnectError
// "cannot connect to <where>: ..." with what each address answered, for a
// port 0, or for plain tcp: to an address that is not a loopback address
// while unencrypted network traffic is not allowed. `where` defaults to the
// address's text.
UniqueFd ConnectTcp(const SocketAddress& address, std::chrono::steady_clock::time_point deadline,
                    const std::string& where = {});

struct TcpListener {
  UniqueFd socket;          // listening, non-blocking, close-on-exec
  std::uint16_t port = 0;   // the port it got (the one asked for, or a free one for port 0)
  std::string text;         // the address with that port: "tls:localhost:40123"
};

// Listens at a tcp: or tls: address: the first address its host stands for,
// with SO_REUSEADDR (a restarted server gets its port back at once). For
// plain tcp: that address must be a loopback address unless unencrypted
// network traffic is allowed. ConnectError naming the address otherwise.
TcpListener ListenTcp(const SocketAddress& address, std::chrono::steady_clock::time_point deadline,
                      const std::string& where = {});

// For a server: the reason to turn away a client that connected from `peer`
// to `address`, or empty to let it in (plain tcp: from another host while
// unencrypted network traffic is not allowed).
std::string CheckNetworkPeer(const SocketAddress& address, const sockaddr* peer, socklen_t length);

// The other end of a connected TCP socket ("192.0.2.7:40312"), or "?".
std::string RemoteEndpoint(int fd);

// The host a network peer without a certificate is counted as, for the
// bounds per peer: its IPv4 address ("192.0.2.7"; also when written as IPv6,
// ::ffff:192.0.2.7), or the /64 its IPv6 address lies in
// ("2001:db8:1:2::/64"), since one host commonly has a whole /64 to pick
// addresses from; "::1" for IPv6 loopback, "?" for other families.
std::string HostKey(const sockaddr* address, socklen_t length);

// This process's own TCP endpoints, so that a connection whose two ends are
// both in this process is known as such (a link then hands no request of a
// call chain across it, see socket/link.h): a claim is held for as long as a
// client's connection or a server's listening socket lives.
class EndpointClaim {
 public:
  EndpointClaim() = default;
  EndpointClaim(EndpointClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  EndpointClaim& operator=(EndpointClaim&& other) noexcept;
  EndpointClaim(const EndpointClaim&) = delete;
  EndpointClaim& operator=(const EndpointClaim&) = delete;
  ~EndpointClaim();

 private:
  friend EndpointClaim ClaimClientEndpoint(int fd);
  friend EndpointClaim ClaimListeningEndpoint(int fd);
  explicit EndpointClaim(std::string key) : key_(std::move(key)) {}
  // Counts a claim of `key` and returns it.
  static EndpointClaim Register(std::string key);
  std::string key_;
};

// The local end of a connected client socket, or the address a listening
// socket is bound to (a wildcard address stands for every local address).
EndpointClaim ClaimClientEndpoint(int fd);
EndpointClaim ClaimListeningEndpoint(int fd);
// Whether the other end of a connected TCP socket is one this process claimed.
bool PeerIsOwnEndpoint(int fd);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_NET_ADDRESS_H
