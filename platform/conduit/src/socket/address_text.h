// The text form of the socket transport's addresses, and nothing else: no
// name is resolved, no file or socket touched, so the parser can be fed any
// bytes (fuzz/address_text.cpp) and tested from a table.
//
//   unix:/absolute/path    a local socket (the path fits a socket address)
//   tcp:HOST:PORT          plain TCP; only between loopback addresses unless
//                          SocketSettings::allowUnencryptedNetwork is set
//   tls:HOST:PORT          TCP with TLS (socket/tls_channel.h)
//
// HOST is a host name (letters, digits and '-' in dot-separated labels of at
// most 63 characters, 253 in all; a name of digits and dots only must be an
// IPv4 address), an IPv4 address in dotted-quad form, or an IPv6 address in
// brackets ("[::1]"). PORT is a decimal number from 0 to 65535; 0 means "any
// free port" and is only good for listening.
//
// Internal to the runtime; pure functions, safe from any thread.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_TEXT_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_TEXT_H

#include <cstdint>
#include <string>

namespace vemra::proglibs::conduit::detail {

enum class Transport {
  kLocal,   // unix:
  kTcp,     // tcp:
  kTls,     // tls:
};

// What kind of host a network address names.
enum class HostKind {
  kNone,   // a local address
  kName,
  kIpv4,
  kIpv6,
};

struct SocketAddress {
  std::string text;                        // as written, for messages
  Transport transport = Transport::kLocal;
  std::string path;                        // kLocal: the socket's file
  std::string host;                        // kTcp, kTls: the name or address, without brackets
  HostKind hostKind = HostKind::kNone;
  std::uint16_t port = 0;                  // kTcp, kTls
  bool isDefault = false;                  // kLocal: in the runtime's per-user directory

  bool IsNetwork() const { return transport != Transport::kLocal; }
};

// Parses `text` into `address`. False, with the reason in `why` (a phrase
// such as "the port is not a number from 0 to 65535"), when it is none of
// the forms above; `address` then holds nothing to rely on.
bool ParseAddressText(const std::string& text, SocketAddress& address, std::string& why);

// "host:port" as a URL writes it: an IPv6 address in brackets.
std::string HostAndPort(const std::string& host, HostKind kind, std::uint16_t port);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_ADDRESS_TEXT_H
