#include "socket/report.h"

#include "thread_annotations.h"

#include <lumo/trace.h>

#include <map>
#include <utility>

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

// How many reports of each kind (place in the source) came in the current interval.
struct Limiter {
  struct Kind {
    std::chrono::steady_clock::time_point since;
    unsigned reported = 0;
    unsigned held = 0;
  };
  Mutex mutex;
  unsigned burst GUARDED_BY(mutex) = 5;
  std::chrono::milliseconds interval GUARDED_BY(mutex){10000};
  std::map<std::pair<const char*, int>, Kind> kinds GUARDED_BY(mutex);

  // Never destroyed: serving threads may still report while the process
  // runs its exit handlers.
  static Limiter& Get() {
    static Limiter* const limiter = new Limiter;
    return *limiter;
  }
};

void Report(const char* file, int line, const char* function, const std::string& text) {
  lumo_sds_log(SourceName(file), line, function, "CONDUIT",
               lumo_sds_fatal(2, kTransportReportCode, "%s", text.c_str()));
}

}  // namespace

void SetReportLimits(unsigned burst, std::chrono::milliseconds interval) {
  Limiter& limiter = Limiter::Get();
  MutexLock lock(limiter.mutex);
  limiter.burst = burst;
  limiter.interval = interval;
}

void ReportPeerFault(const std::string& peer, const std::string& reason, const char* file, int line,
                     const char* function) {
  unsigned heldBefore = 0;
  bool report = false;
  std::chrono::milliseconds interval;
  {
    Limiter& limiter = Limiter::Get();
    MutexLock lock(limiter.mutex);
    interval = limiter.interval;
    const auto now = std::chrono::steady_clock::now();
    Limiter::Kind& kind = limiter.kinds[{file, line}];
    if (kind.reported == 0 || now - kind.since >= limiter.interval) {
      heldBefore = kind.held;
      kind = Limiter::Kind{now, 0, 0};
    }
    if (kind.reported < limiter.burst) {
      ++kind.reported;
      report = true;
    } else {
      ++kind.held;
    }
  }
  if (heldBefore != 0) {
    Report(file, line, function,
           std::to_string(heldBefore) + " more report" + (heldBefore == 1 ? "" : "s") + " like the next one in " +
               std::to_string(interval.count()) + " ms were left out");
  }
  if (report) Report(file, line, function, peer + ": " + reason);
}

}  // namespace vemra::proglibs::conduit::detail
