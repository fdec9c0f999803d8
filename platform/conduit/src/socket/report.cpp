#include "socket/report.h"

#include <lumo/trace.h>

namespace vemra::proglibs::conduit::detail {

namespace {

// The source's own name, without the folders it was built from.
const char* SourceName(const char* file) {
  const char* name = file;
  for (const char* c = file; *c != '\0'; ++c) {
    if (*c == '/') name = c + 1;
  }
  return name;
}

}  // namespace

void ReportPeerFault(const std::string& peer, const std::string& reason, const char* file, int line,
                     const char* function) {
  const std::string text = peer + ": " + reason;
  lumo_sds_log(SourceName(file), line, function, "CONDUIT",
               lumo_sds_fatal(2, kTransportReportCode, "%s", text.c_str()));
}

}  // namespace vemra::proglibs::conduit::detail
