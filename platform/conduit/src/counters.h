// Counters of the runtime's refusals, by reason, for the runtime's view
// (RefusalCounts() in runtime_view.h). Internal to the runtime.
//
// Each spot where a listener refuses or drops a client before serving it
// counts with one call; a count is one relaxed atomic addition.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_COUNTERS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_COUNTERS_H

namespace vemra::proglibs::conduit::detail {

enum class Refusal : int {
  kNoDescriptors,        // the process had no file descriptor left for the client
  kNoCredentials,        // the kernel did not say who a local client is
  kUserNotAllowed,       // a local client's user may not use the server
  kOutsider,             // plain tcp from another host
  kTlsSettings,          // the server's TLS settings did not work
  kConnectionsPerPeer,   // a peer or user over its bound of connections
  kHandshakeTimeout,     // no handshake within the handshake timeout
  kHandshakeCrowded,     // dropped to make room for other clients' handshakes
  kTlsHandshake,         // the TLS handshake failed
  kHandshake,            // the runtime's handshake failed or was refused (closed, malformed, wrong component or version)
  kCount
};

void CountRefusal(Refusal reason) noexcept;

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_COUNTERS_H
