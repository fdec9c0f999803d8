#include "socket/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace vemra::proglibs::conduit::detail {
namespace {

constexpr char kUnix[] = "unix:";
constexpr char kTcp[] = "tcp:";
constexpr char kTls[] = "tls:";
constexpr std::size_t kLongestName = 253;
constexpr std::size_t kLongestLabel = 63;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ParseLocal(const std::string& text, SocketAddress& address, std::string& why) {
  address.transport = Transport::kLocal;
  address.path = text.substr(sizeof kUnix - 1);
  if (address.path.empty() || address.path[0] != '/') {
    why = "the path is not absolute";
    return false;
  }
  if (address.path.find('\0') != std::string::npos) {
    why = "the path holds a NUL byte";
    return false;
  }
  if (address.path.back() == '/') {
    why = "the path names a directory";
    return false;
  }
  if (address.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    why = "the path is longer than a socket address allows (" + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
          " bytes)";
    return false;
  }
  return true;
}

// A host name as the resolver and a certificate's name both understand it.
bool ParseName(const std::string& host, std::string& why) {
  if (host.size() > kLongestName) {
    why = "the host name is longer than " + std::to_string(kLongestName) + " characters";
    return false;
  }
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    const std::size_t length = end - start;
    if (length == 0) {
      why = "the host name has an empty label";
      return false;
    }
    if (length > kLongestLabel) {
      why = "a label of the host name is longer than " + std::to_string(kLongestLabel) + " characters";
      return false;
    }
    for (std::size_t i = start; i < end; ++i) {
      const char c = host[i];
      if (!IsLetterOrDigit(c) && c != '-') {
        why = "the host name holds a character other than letters, digits, '-' and '.'";
        return false;
      }
    }
    if (host[start] == '-' || host[end - 1] == '-') {
      why = "a label of the host name starts or ends with '-'";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ParsePort(const std::string& digits, std::uint16_t& port, std::string& why) {
  why = "the port is not a number from 0 to 65535";
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  why.clear();
  return true;
}

bool ParseNetwork(const std::string& rest, SocketAddress& address, std::string& why) {
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      why = "the IPv6 address has no closing ']'";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 >= rest.size() || rest[close + 1] != ':') {
      why = "no ':PORT' after the IPv6 address";
      return false;
    }
    port = rest.substr(close + 2);
    in6_addr ignored{};
    if (host.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, host.c_str(), &ignored) != 1) {
      why = "\"" + host + "\" in brackets is not an IPv6 address";
      return false;
    }
    address.hostKind = HostKind::kIpv6;
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
      why = "not of the form HOST:PORT";
      return false;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) {
      why = "the host is missing";
      return false;
    }
    if (host.find(':') != std::string::npos) {
      why = "an IPv6 address must be written in brackets, as [::1]:PORT";
      return false;
    }
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
      in_addr ignored{};
      if (inet_pton(AF_INET, host.c_str(), &ignored) != 1) {
        why = "\"" + host + "\" is not an IPv4 address (four numbers from 0 to 255)";
        return false;
      }
      address.hostKind = HostKind::kIpv4;
    } else {
      if (!ParseName(host, why)) return false;
      address.hostKind = HostKind::kName;
    }
  }
  if (!ParsePort(port, address.port, why)) return false;
  address.host = std::move(host);
  return true;
}

}  // namespace

bool ParseAddressText(const std::string& text, SocketAddress& address, std::string& why) {
  address = SocketAddress{};
  address.text = text;
  if (text.find('\0') != std::string::npos && !StartsWith(text, kUnix)) {
    why = "the address holds a NUL byte";
    return false;
  }
  if (StartsWith(text, kUnix)) return ParseLocal(text, address, why);
  if (StartsWith(text, kTcp)) {
    address.transport = Transport::kTcp;
    return ParseNetwork(text.substr(sizeof kTcp - 1), address, why);
  }
  if (StartsWith(text, kTls)) {
    address.transport = Transport::kTls;
    return ParseNetwork(text.substr(sizeof kTls - 1), address, why);
  }
  why = "not of the form unix:/absolute/path, tcp:HOST:PORT or tls:HOST:PORT";
  return false;
}

std::string HostAndPort(const std::string& host, HostKind kind, std::uint16_t port) {
  return (kind == HostKind::kIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace vemra::proglibs::conduit::detail
