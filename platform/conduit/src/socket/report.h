// Reports of the local-socket transport about its peers.
//
// A peer that breaks the protocol, a request that fails, a connection that is
// refused: one line through the trace facility (severity 2, component
// "CONDUIT"), naming the peer and the reason. The text from outside goes in
// as a value, never as the format. Thread-safe; returns at once.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H

#include <string>

namespace vemra::proglibs::conduit::detail {

// The code every report of the transport carries.
constexpr int kTransportReportCode = 7301;

void ReportPeerFault(const std::string& peer, const std::string& reason, const char* file = __builtin_FILE(),
                     int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_REPORT_H
