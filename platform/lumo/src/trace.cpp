// The trace facility: formatting, the process-wide sinks and the trace level.
//
// Sinks are copied under the lock and called outside it, so a sink may itself
// report, trace or install another sink without deadlocking, and a slow sink
// holds up only its own thread.
#include <lumo/trace.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>

namespace lumo {
namespace {

struct Sinks {
  std::mutex mutex;
  ReportSink report;   // empty: the default sink
  TraceSink trace;
};

// A local static is built at first use, so a report made while another file's static objects are
// being initialised already finds the mutex and the sinks ready.
Sinks& TheSinks() {
  static Sinks sinks;
  return sinks;
}

// Read once, the first time any function here asks for it.
std::atomic<int>& Level() {
  static std::atomic<int> level{ParseTraceLevel(std::getenv("LUMO_TRACE_LEVEL"))};
  return level;
}

// Formats in two passes, one to measure and one to write. The first consumes a copy of the
// arguments, because a va_list cannot be read again once vsnprintf has used it. A null format, a
// formatting error and an empty result all give an empty string.
std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  // The extra character is room for the terminating null that vsnprintf writes, and the resize
  // below drops it: "abc" has length 3, is written into 4 characters and ends as 3.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Constructing a std::string from a null pointer is undefined, so a null file, function or
// component name becomes empty text here.
std::string OrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

void WriteLine(const std::string& line) {
  // One write per line so that lines of concurrent reporters do not interleave.
  const std::string withEnd = FormatNow() + " " + line + '\n';
  std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int ParseTraceLevel(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  // strtol stops at the first character it cannot use, so the whole text counts only if nothing
  // but blanks follows: " 12 " gives 12, while "12x" and "5 6" give 0. errno catches a number too
  // large for long.
  if (errno != 0 || end == text || *end != '\0') return 0;
  // Checked while the value is still a long, so the cast below cannot change it.
  if (value < 0 || value > 1000000) return 0;
  return static_cast<int>(value);
}

std::string EscapeText(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed, and a byte such as 0xc3 would then be negative and pass for a
    // control character. As an unsigned value it is kept as it is, which leaves UTF-8 text
    // readable.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Doubling the backslash keeps a real line end distinct from a text that already holds a
      // backslash and an n.
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          // High half first, then low: byte 0x1b becomes \x1b.
          out += digits[byte >> 4];
          out += digits[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string FormatNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

std::string SeverityName(int severity) {
  switch (severity) {
    case 1: return "fatal";
    case 2: return "warning";
  }
  return "severity";
}

std::string FormatReport(const Report& report) {
  return EscapeText(report.component) + " " + SeverityName(report.severity) + " " + std::to_string(report.severity) + "/" +
         std::to_string(report.code) + " " + EscapeText(report.file) + ":" + std::to_string(report.line) + " " +
         EscapeText(report.function) + ": " + EscapeText(report.text);
}

std::string FormatTrace(const Trace& trace) {
  return EscapeText(trace.component) + " trace " + EscapeText(trace.file) + ":" + std::to_string(trace.line) +
         " " + EscapeText(trace.function) + ": " + EscapeText(trace.text);
}

ReportSink SetReportSink(ReportSink sink) {
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  // The old sink moves into the return value, so it is not destroyed while the lock is held. A
  // thread that copied it earlier may still call it after this returns.
  return std::exchange(sinks.report, std::move(sink));
}

TraceSink SetTraceSink(TraceSink sink) {
  Sinks& sinks = TheSinks();
  std::lock_guard<std::mutex> lock(sinks.mutex);
  return std::exchange(sinks.trace, std::move(sink));
}

int SetTraceLevel(int level) { return Level().exchange(level); }

namespace {

// Reports held on this thread (HoldReports).
struct Held {
  int depth = 0;
  std::vector<Report> reports;
};
thread_local Held held;

void Deliver(const Report& report) {
  ReportSink sink;
  {
    Sinks& sinks = TheSinks();
    std::lock_guard<std::mutex> lock(sinks.mutex);
    sink = sinks.report;
  }
  if (sink) {
    sink(report);
  } else {
    WriteLine(FormatReport(report));
  }
}

}  // namespace

HoldReports::HoldReports() { ++held.depth; }

HoldReports::~HoldReports() {
  if (--held.depth != 0) return;
  // A sink may report again (and hold again): the list is taken first.
  std::vector<Report> reports;
  reports.swap(held.reports);
  for (const Report& report : reports) Deliver(report);
}

}  // namespace lumo

int trace_enabled(int level) { return level <= lumo::Level().load() ? 1 : 0; }

lumo_msg lumo_trc_msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lumo_msg message{lumo::FormatV(format, args)};
  va_end(args);
  return message;
}

// Only builds the report; nothing is delivered until it is passed to lumo_sds_log.
lumo_report lumo_sds_fatal(int severity, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lumo_report report;
  report.severity = severity;
  report.code = code;
  report.text = lumo::FormatV(format, args);
  va_end(args);
  return report;
}

// The level is not checked here, so a caller that wants gating asks trace_enabled first.
void lumo_trc_log(const char* file, int line, const char* function, const char* component,
                  const lumo_msg& message) {
  lumo::Trace trace{message.text, lumo::OrEmpty(file), line, lumo::OrEmpty(function), lumo::OrEmpty(component)};
  lumo::TraceSink sink;
  {
    lumo::Sinks& sinks = lumo::TheSinks();
    std::lock_guard<std::mutex> lock(sinks.mutex);
    sink = sinks.trace;
  }
  if (sink) {
    sink(trace);
  } else {
    lumo::WriteLine(lumo::FormatTrace(trace));
  }
}

void lumo_sds_log(const char* file, int line, const char* function, const char* component,
                  const lumo_report& report) {
  lumo::Report delivered{report.severity,         report.code, report.text, lumo::OrEmpty(file), line,
                         lumo::OrEmpty(function), lumo::OrEmpty(component)};
  if (lumo::held.depth > 0) {
    lumo::held.reports.push_back(std::move(delivered));
    return;
  }
  lumo::Deliver(delivered);
}
