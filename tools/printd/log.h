// The simulator's log: one line per event, at a verbosity chosen on the
// command line. The runtime's own reports and traces are written here too
// (Capture), so that the program has one log in one form.
//
// Where each line goes, by what it is:
//   error, warning   standard error: what went wrong (Error, Warning, a
//                    Write at kErrors, the runtime's reports)
//   notice, info     standard output: the server starting and stopping
//                    (Notice), the work (a Write at kJobs)
//   debug            standard output: every call and call back (kCalls,
//                    kCallbacks), the runtime's traces
// Its form, by --log-format:
//   text   "2026-12-24T19:36:48.123Z  c1 (pid 7, user alice (1000)) left",
//          headed by the date and time in the form the runtime's reports
//          use (lumo::FormatNow, UTC);
//   json   one object a line: {"time": "...", "level": "info", "client":
//          "c1", "message": "..."}, "client" null for a line about no client.
// Under systemd (JOURNAL_STREAM names the stream a line goes to) every line
// begins with its syslog priority, "<4>" for a warning, which the journal
// takes as the entry's priority; the text form then leaves the time to the
// journal.
//
// Thread-safe: the engine thread, the clients' workers and the runtime's
// threads write to it at once. Texts from clients are escaped (no line of
// the log can be forged by a peer).
#ifndef KORVEL_TOOLS_PRINTD_LOG_H
#define KORVEL_TOOLS_PRINTD_LOG_H

#include "common/utf8.h"

#include <lumo/trace.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>

#include <sys/stat.h>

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
  enum class Format { kText, kJson };
  // Syslog's priorities, as the journal reads them.
  enum Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

  // Everything to `out`, as text (for tests and tools).
  Log(int verbosity, std::ostream& out) : Log(verbosity, out, out, Format::kText, false, false) {}
  // The record of work to `out`, what went wrong to `errors`; `outJournal`
  // and `errorsJournal`: that stream is the journal's (JournalStream).
  Log(int verbosity, std::ostream& out, std::ostream& errors, Format format, bool outJournal, bool errorsJournal)
      : verbosity_(verbosity),
        out_(out),
        errors_(errors),
        format_(format),
        outJournal_(outJournal),
        errorsJournal_(errorsJournal) {}

  bool Enabled(int level) const { return level <= verbosity_; }

  // A line of the record at `level`; `client` is the short name of the
  // client it is about ("c3"), or empty to take it from the line's text.
  void Write(int level, const std::string& line, const std::string& client = {}) {
    if (!Enabled(level)) return;
    const Priority priority = level == kErrors ? kWarning : level == kJobs ? kInfo : kDebug;
    Emit(priority, lumo::EscapeText(line), client.empty() ? ClientOf(line) : client);
  }
  // Always written, whatever the verbosity.
  void Notice(const std::string& line) { Emit(kNotice, lumo::EscapeText(line), ClientOf(line)); }
  void Warning(const std::string& line) { Emit(kWarning, lumo::EscapeText(line), ClientOf(line)); }
  void Error(const std::string& line) { Emit(kError, lumo::EscapeText(line), ClientOf(line)); }

  // Sends the runtime's reports (always) and traces to this log while the
  // returned guard lives; the previous sinks come back after.
  class Capture {
   public:
    explicit Capture(Log& log)
        : reports_(lumo::SetReportSink([&log](const lumo::Report& r) {
            log.Emit(r.severity == 1 ? kError : kWarning, lumo::FormatReport(r), {});
          })),
          traces_(lumo::SetTraceSink([&log](const lumo::Trace& t) { log.Emit(kDebug, lumo::FormatTrace(t), {}); })) {}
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

  // Whether descriptor `fd` is the stream that JOURNAL_STREAM names
  // ("DEVICE:INODE"), as systemd sets it for a service whose output goes
  // to the journal.
  static bool JournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat status {};
    return ::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
  }

  // "<3>" before a line for the journal, else nothing.
  static std::string PriorityPrefix(Priority priority, bool journal) {
    return journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
  }

  // The short name of the client a line is about: the first "c" and digits
  // standing as a word (a line's own text names clients so: "c3 (pid ...)",
  // "Set#4 of c3", "call  c3:"), before any quoted text, which may come
  // from a client. Empty when there is none.
  static std::string ClientOf(const std::string& line) {
    const std::size_t end = line.find('"');
    const std::size_t size = end == std::string::npos ? line.size() : end;
    for (std::size_t i = 0; i + 1 < size; ++i) {
      if (line[i] != 'c' || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '(')) continue;
      std::size_t j = i + 1;
      while (j < size && line[j] >= '0' && line[j] <= '9') ++j;
      if (j == i + 1) continue;
      if (j == size || line[j] == ' ' || line[j] == ':' || line[j] == ')' || line[j] == ',') {
        return line.substr(i, j - i);
      }
    }
    return {};
  }

  // `text` as the inside of a JSON string: quotes, backslashes and control
  // bytes escaped, and each byte that is not part of valid UTF-8 written as
  // the text \xNN, so that every line is valid JSON whatever a peer sent.
  static std::string JsonText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c >= 0x80) {
        std::uint32_t code = 0;
        const std::size_t length = korvel_tools::Utf8Sequence(text, i, code);
        if (length == 0) {
          out += "\\\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out.append(text, i, length);
          i += length;
          continue;
        }
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    return out;
  }

 private:
  static const char* LevelName(Priority priority) {
    switch (priority) {
      case kError: return "error";
      case kWarning: return "warning";
      case kNotice: return "notice";
      case kInfo: return "info";
      case kDebug: return "debug";
    }
    return "info";
  }

  // `line` is escaped already (the runtime's reports are).
  void Emit(Priority priority, const std::string& line, const std::string& client) {
    const bool toErrors = priority <= kWarning;
    const bool journal = toErrors ? errorsJournal_ : outJournal_;
    std::string text = PriorityPrefix(priority, journal);
    if (format_ == Format::kJson) {
      text += "{\"time\":\"" + lumo::FormatNow() + "\",\"level\":\"" + LevelName(priority) + "\",\"client\":" +
              (client.empty() ? std::string("null") : "\"" + JsonText(client) + "\"") + ",\"message\":\"" +
              JsonText(line) + "\"}\n";
    } else if (journal) {
      text += line + "\n";
    } else {
      text += lumo::FormatNow() + "  " + line + "\n";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostream& stream = toErrors ? errors_ : out_;
    stream << text << std::flush;
  }

  const int verbosity_;
  std::ostream& out_;
  std::ostream& errors_;
  const Format format_;
  const bool outJournal_, errorsJournal_;
  std::mutex mutex_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_LOG_H
