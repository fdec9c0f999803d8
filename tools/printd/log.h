// The simulator's log: one line per event, headed by the date and time in
// the form the runtime's reports use (lumo::FormatNow, UTC), at a verbosity
// chosen on the command line. The runtime's own reports and traces are
// written here too (Capture), so that the program has one log in one form.
// Thread-safe: the engine thread, the clients' workers and the runtime's
// threads write to it at once. Texts from clients are escaped (no line of
// the log can be forged by a peer).
#ifndef KORVEL_TOOLS_PRINTD_LOG_H
#define KORVEL_TOOLS_PRINTD_LOG_H

#include <lumo/trace.h>

#include <mutex>
#include <ostream>
#include <string>

namespace printd {

class Log {
 public:
  // What each verbosity adds.
  enum Level {
    kErrors = 0,      // only what went wrong
    kJobs = 1,        // sets, sheets, contradictions, clients coming and going (the default)
    kCalls = 2,       // every call that arrives, with its arguments in their text forms
    kCallbacks = 3,   // every call the simulator makes back to a client
  };

  Log(int verbosity, std::ostream& out) : verbosity_(verbosity), out_(out) {}

  bool Enabled(int level) const { return level <= verbosity_; }

  void Write(int level, const std::string& line) {
    if (Enabled(level)) WriteEscaped(lumo::EscapeText(line));
  }

  // Sends the runtime's reports (always) and traces to this log while the
  // returned guard lives; the previous sinks come back after.
  class Capture {
   public:
    explicit Capture(Log& log)
        : reports_(lumo::SetReportSink([&log](const lumo::Report& r) { log.WriteEscaped(lumo::FormatReport(r)); })),
          traces_(lumo::SetTraceSink([&log](const lumo::Trace& t) { log.WriteEscaped(lumo::FormatTrace(t)); })) {}
    ~Capture() {
      lumo::SetReportSink(reports_);
      lumo::SetTraceSink(traces_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

   private:
    lumo::ReportSink reports_;
    lumo::TraceSink traces_;
  };

 private:
  // `line` is escaped already (the runtime's reports are).
  void WriteEscaped(const std::string& line) {
    const std::string text = lumo::FormatNow() + "  " + line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << text << std::flush;
  }

  const int verbosity_;
  std::ostream& out_;
  std::mutex mutex_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_LOG_H
