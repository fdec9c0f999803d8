// The transports the socket tests run over, and what each needs: where a
// socket_peer server listens, the address its clients dial, and the
// certificates of tls: (made once per test program by
// scripts/make-test-certs, tests/net/test_certs.h).
//
//   local  unix:<dir>/test.socket
//   tcp    tcp:127.0.0.1:0, dialled at the port the server got
//   tls    tls:127.0.0.1:0, dialled as tls:localhost:PORT, so that the
//          client checks the server's certificate against a host name;
//          the server presents server.crt and the clients client.crt, both
//          of the test CA
#ifndef KORVEL_TESTS_SOCKET_TRANSPORTS_H
#define KORVEL_TESTS_SOCKET_TRANSPORTS_H

#include "support/process.h"

#include "net/test_certs.h"

#include <vemra/proglibs/conduit/settings.h>

#include <chrono>
#include <stdexcept>
#include <ostream>
#include <string>

namespace socket_test {

enum class Transport { kLocal, kTcp, kTls };

inline std::string TransportName(Transport transport) {
  switch (transport) {
    case Transport::kLocal: return "Local";
    case Transport::kTcp: return "Tcp";
    case Transport::kTls: return "Tls";
  }
  return "?";
}

inline void PrintTo(Transport transport, std::ostream* out) { *out << TransportName(transport); }

// Where a server listens.
inline std::string ListenAddress(Transport transport, const test_support::TempDir& dir) {
  switch (transport) {
    case Transport::kLocal: return dir.Address();
    case Transport::kTcp: return "tcp:127.0.0.1:0";
    case Transport::kTls: return "tls:127.0.0.1:0";
  }
  return {};
}

// The TLS files of a side ("server", "client", "other-client", ...), for
// the environment of a child process.
inline test_support::Environment TlsEnvironment(const std::string& certificate, const std::string& ca = "ca.crt") {
  test_support::Environment environment;
  if (!certificate.empty()) {
    environment.push_back("CONDUIT_TLS_CERT=" + net_test::CertFile(certificate + ".crt"));
    environment.push_back("CONDUIT_TLS_KEY=" + net_test::CertFile(certificate + ".key"));
  }
  if (!ca.empty()) environment.push_back("CONDUIT_TLS_CA=" + net_test::CertFile(ca));
  return environment;
}

// The same as settings of this process.
inline vemra::proglibs::conduit::TlsSettings TlsSettingsOf(const std::string& certificate,
                                                          const std::string& ca = "ca.crt") {
  vemra::proglibs::conduit::TlsSettings settings;
  if (!certificate.empty()) {
    settings.certificateFile = net_test::CertFile(certificate + ".crt");
    settings.privateKeyFile = net_test::CertFile(certificate + ".key");
  }
  if (!ca.empty()) settings.trustAnchors = net_test::CertFile(ca);
  return settings;
}

// What a server in a child process needs besides its address.
inline test_support::Environment ServerEnvironment(Transport transport) {
  return transport == Transport::kTls ? TlsEnvironment("server") : test_support::Environment{};
}

// The port of an address the server reported ("tls:127.0.0.1:40123").
inline std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Reads the server's "listening ADDRESS" line (socket_peer serve) and gives
// the address a client dials; throws when none came.
inline std::string DialledAddress(Transport transport, test_support::Child& server,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const std::string line = server.WaitForLine("listening ", timeout);
  if (line.empty()) throw std::runtime_error("the server said nowhere it listens: " + server.OutputSoFar());
  const std::string address = line.substr(10);
  if (transport == Transport::kTls) return "tls:localhost:" + PortOf(address);
  return address;
}

}  // namespace socket_test

#endif  // KORVEL_TESTS_SOCKET_TRANSPORTS_H
