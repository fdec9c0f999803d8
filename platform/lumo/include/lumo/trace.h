/// @file
/// lumo: the trace facility.
///
/// Two patterns: a trace, gated by a level (`trace_enabled`, `lumo_trc_msg`,
/// `lumo_trc_log`), and a fatal report of a broken contract, never gated
/// (`lumo_sds_fatal`, `lumo_sds_log`). Both deliver to a sink on the calling
/// thread and then return: a fatal report does not stop the process.
///
/// Every function here is thread-safe.
#ifndef LUMO_TRACE_H
#define LUMO_TRACE_H

#include <functional>
#include <string>

#if defined(__GNUC__)
/// Lets the compiler check a printf-style format and its arguments.
#define LUMO_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
/// Marks what the library exports (it is built with hidden visibility).
#define LUMO_API __attribute__((visibility("default")))
#else
/// Lets the compiler check a printf-style format (not with this compiler).
#define LUMO_PRINTF(format_index, first_arg)
/// Marks what the library exports.
#define LUMO_API
#endif

/// A formatted trace message, made by lumo_trc_msg for lumo_trc_log.
struct LUMO_API lumo_msg {
  std::string text;   ///< the formatted text
};

/// A formatted fatal report, made by lumo_sds_fatal for lumo_sds_log.
struct LUMO_API lumo_report {
  int severity = 0;   ///< 1: a broken contract; 2: a peer's fault (the runtime's reports)
  int code = 0;       ///< the reporting component's code (11504: Korvel, 7301: the socket transport)
  std::string text;   ///< the formatted text
};

/// Nonzero when traces of `level` are wanted (level <= the current trace level).
LUMO_API int trace_enabled(int level);

/// printf-style; the result goes to lumo_trc_log.
LUMO_API lumo_msg lumo_trc_msg(const char* format, ...) LUMO_PRINTF(1, 2);

/// Delivers a trace to the trace sink.
LUMO_API void lumo_trc_log(const char* file, int line, const char* function, const char* component,
                           const lumo_msg& message);

/// printf-style; the result goes to lumo_sds_log. A text from outside the
/// process must be passed as a value ("%s"), never as the format.
LUMO_API lumo_report lumo_sds_fatal(int severity, int code, const char* format, ...) LUMO_PRINTF(3, 4);

/// Delivers a fatal report to the report sink and returns.
LUMO_API void lumo_sds_log(const char* file, int line, const char* function, const char* component,
                           const lumo_report& report);

/// The trace facility's host API: sinks, the trace level, the line forms.
namespace lumo {

/// A fatal report as a sink receives it: lumo_sds_fatal's text, severity and
/// code with lumo_sds_log's place and component.
struct Report {
  int severity = 0;        ///< as given to lumo_sds_fatal
  int code = 0;            ///< as given to lumo_sds_fatal
  std::string text;        ///< the formatted text
  std::string file;        ///< the source file that reported
  int line = 0;            ///< its line
  std::string function;    ///< the reporting function's name
  std::string component;   ///< the reporting component ("KORVEL", "CONDUIT")
};

/// A trace as a sink receives it.
struct Trace {
  std::string text;        ///< the formatted text
  std::string file;        ///< the source file that traced
  int line = 0;            ///< its line
  std::string function;    ///< the tracing function's name
  std::string component;   ///< the tracing component
};

/// Receives every fatal report, on the reporting thread; must be thread-safe.
using ReportSink = std::function<void(const Report&)>;
/// Receives every trace that its level lets through, on the tracing thread.
using TraceSink = std::function<void(const Trace&)>;

/// Install a sink and return the previous one. An empty sink means the default
/// sink, which writes one line to standard error per report or trace, headed
/// by the date and time (UTC, to the millisecond), with control characters
/// escaped so that no text can start a line of its own.
LUMO_API ReportSink SetReportSink(ReportSink sink);
/// As SetReportSink, for traces.
LUMO_API TraceSink SetTraceSink(TraceSink sink);

/// Set the trace level and return the previous one. trace_enabled(l) is
/// nonzero iff l <= level. The level starts at 0 (no traces) unless the
/// environment variable LUMO_TRACE_LEVEL names another.
LUMO_API int SetTraceLevel(int level);

/// The one-line form the default sinks write (without the date and time and
/// the line end); offered so that tools can write reports the same way. A
/// report's severity is named: 1 "fatal", 2 "warning", others by number.
LUMO_API std::string FormatReport(const Report& report);
/// The one-line form of a trace, as the default trace sink writes it.
LUMO_API std::string FormatTrace(const Trace& trace);

/// `text` with `\n`, `\r`, `\t` and the backslash written as two characters and
/// every other control byte (below 0x20, and 0x7f) as `\xNN`, so that a text
/// from a peer cannot forge a line of its own.
LUMO_API std::string EscapeText(const std::string& text);

/// "2026-12-24T19:36:48.123Z": the time the default sinks put in front of
/// every line.
LUMO_API std::string FormatNow();

/// While an object of this class lives, the reports made on the thread that
/// made it are held and then delivered, in order, when it ends (the outermost
/// one, when they nest). For code that must make a report while it holds a
/// lock: the sink, which may do anything, then runs after the lock is gone.
class LUMO_API HoldReports {
 public:
  /// Starts holding the reports of this thread.
  HoldReports();
  /// Delivers the held reports, in order (the outermost one).
  ~HoldReports();
  HoldReports(const HoldReports&) = delete;
  HoldReports& operator=(const HoldReports&) = delete;
};

/// How LUMO_TRACE_LEVEL is read (once, at the first use of the level): a
/// decimal number from 0 to 1000000, blanks around it allowed; anything else,
/// or no text, is level 0.
LUMO_API int ParseTraceLevel(const char* text);

}  // namespace lumo

#endif  // LUMO_TRACE_H
