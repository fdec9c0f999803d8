// The address parser (socket/address_text.h) on any bytes: it must never
// crash, and what it accepts must be consistent: a network address written
// back as "tls:" + HostAndPort parses to the same host, kind and port.
#include "socket/address_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using vemra::proglibs::conduit::detail::HostAndPort;
using vemra::proglibs::conduit::detail::ParseAddressText;
using vemra::proglibs::conduit::detail::SocketAddress;
using vemra::proglibs::conduit::detail::Transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SocketAddress address;
  std::string why;
  if (!ParseAddressText(text, address, why)) {
    if (why.empty()) std::abort();   // a refusal always says why
    return 0;
  }
  if (address.text != text) std::abort();
  if (address.transport == Transport::kLocal) {
    if (address.path.empty() || address.path[0] != '/' || text != "unix:" + address.path) std::abort();
    return 0;
  }
  SocketAddress again;
  if (!ParseAddressText("tls:" + HostAndPort(address.host, address.hostKind, address.port), again, why)) std::abort();
  if (again.host != address.host || again.hostKind != address.hostKind || again.port != address.port) std::abort();
  return 0;
}
