// Where the server listens and where clients look for it.
//
// Without a setting, the runtime uses the component's default address for
// the current user (or CONDUIT_ADDRESS_KORVEL when it is set); --address
// names another one for this process, e.g. "unix:/tmp/printer.socket" or
// "tls:printer.example:7300". A server may listen at several at once
// (--listen, repeated). tls: addresses need certificates: --tls-cert,
// --tls-key and --tls-ca name the files (else CONDUIT_TLS_CERT, _KEY, _CA).
#ifndef KORVEL_TOOLS_COMMON_ADDRESS_H
#define KORVEL_TOOLS_COMMON_ADDRESS_H

#include <string>
#include <vector>

namespace korvel_tools {

// Uses `address` (when not empty) for the component of the interface.
// Empty on success, else why the address cannot be used.
std::string UseAddress(const std::string& address);

// The address the server of the interface listens at (or a client looks for it).
std::string CurrentAddress();

// Lets the server listen at `addresses` (when not empty) instead of the one
// address. Empty on success, else why they cannot be used.
std::string UseListenAddresses(const std::vector<std::string>& addresses);

// Where the server registered in this process listens, joined by ", ", with
// the port it got for port 0. `activated`: the first is the socket the
// service manager passed, and is called so.
std::string ServingAddresses(bool activated);

// The files of --tls-cert, --tls-key and --tls-ca; an empty one leaves the
// runtime to its environment variable.
struct TlsFiles {
  std::string certificate, privateKey, trustAnchors;
};
// Empty on success, else why the files cannot be used (one is missing or
// unreadable). The files are checked for existence only; their contents are
// checked by the runtime when a connection or a server needs them.
std::string UseTlsFiles(const TlsFiles& files);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_ADDRESS_H
