#include "socket/report.h"

#include <lumo/trace.h>

namespace vemra::proglibs::conduit::detail {

void ReportPeerFault(const std::string& peer, const std::string& reason, const char* file, int line,
                     const char* function) {
  const std::string text = peer + ": " + reason;
  lumo_sds_log(file, line, function, "CONDUIT", lumo_sds_fatal(2, kTransportReportCode, "%s", text.c_str()));
}

}  // namespace vemra::proglibs::conduit::detail
