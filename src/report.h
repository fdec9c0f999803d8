// Fatal reports of the component: a broken contract, reported to the trace
// facility, after which the caller goes on with a defined value.
//
//   KORVEL_FATAL("korvelstub", "vemra::iface::Korvel::SetStub::Receive", "Unsupported method");
//
// `source` is the component's source name and `function` the full name of the
// reporting function; both are literals at every site, so a report reads the
// same whatever the build layout. A text from outside is passed as a value of
// the format, never as the format itself.
#ifndef KORVEL_SRC_REPORT_H
#define KORVEL_SRC_REPORT_H

#include <lumo/trace.h>

namespace vemra::iface::Korvel::detail {
inline constexpr int kReportSeverity = 1;
inline constexpr int kReportCode = 11504;   // 0x2CF0
inline constexpr char kComponent[] = "KORVEL";
}  // namespace vemra::iface::Korvel::detail

#define KORVEL_FATAL(source, function, ...)                                                                        \
  do {                                                                                                             \
    const lumo_report korvel_report_ =                                                                             \
        lumo_sds_fatal(::vemra::iface::Korvel::detail::kReportSeverity, ::vemra::iface::Korvel::detail::kReportCode, \
                       __VA_ARGS__);                                                                               \
    lumo_sds_log(source, __LINE__, function, ::vemra::iface::Korvel::detail::kComponent, korvel_report_);          \
  } while (false)

// The entry trace of the connector's entry points: level 2 only.
#define KORVEL_ENTRY_TRACE(source, function)                                                          \
  do {                                                                                                \
    if (trace_enabled(2)) {                                                                           \
      lumo_trc_log(source, __LINE__, function, ::vemra::iface::Korvel::detail::kComponent, lumo_trc_msg("")); \
    }                                                                                                 \
  } while (false)

#endif  // KORVEL_SRC_REPORT_H
