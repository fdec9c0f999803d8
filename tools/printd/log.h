// The simulator's log: one line per event, with the time of day, at a
// verbosity chosen on the command line. Thread-safe: the engine thread and
// the runtime's threads write to it at once.
#ifndef KORVEL_TOOLS_PRINTD_LOG_H
#define KORVEL_TOOLS_PRINTD_LOG_H

#include <chrono>
#include <ctime>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>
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
    if (!Enabled(level)) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis << "  " << line
         << '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << text.str() << std::flush;
  }

 private:
  const int verbosity_;
  std::ostream& out_;
  std::mutex mutex_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_LOG_H
