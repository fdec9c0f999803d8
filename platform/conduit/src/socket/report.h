// Reports of the socket transport about its peers.
//
// A peer that breaks the protocol, a request that fails, a connection that is
// refused: one warning through the trace facility (severity 2, component
// "CONDUIT"), naming the peer (its process and user) and the reason, with the
// source's own name (no folders). The text from outside goes in as a value,
// never as the format. Reports of one kind (one place in the source) are
// limited: at most `burst` per interval, then one line that says how many
// more there were, so that a peer cannot flood the log. Thread-safe;
// returns at once.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H

#include <chrono>
#include <string>

namespace vemra::proglibs::conduit::detail {

// The code every report of the transport carries.
constexpr int kTransportReportCode = 7301;

void ReportPeerFault(const std::string& peer, const std::string& reason, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// SocketSettings::reportBurst and reportInterval.
void SetReportLimits(unsigned burst, std::chrono::milliseconds interval);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H
