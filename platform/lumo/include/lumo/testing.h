/// @file
/// lumo::testing::Capture: collect every report and trace while it lives.
///
///   lumo::testing::Capture capture;          // trace level 0 while it lives
///   DoSomething();
///   ASSERT_EQ(capture.reports().size(), 1u);
///
/// The capture installs its own sinks and trace level, and puts the previous
/// sinks and level back when destroyed, so captures nest (the innermost one
/// collects; destroy them in reverse order of making). Reports and traces may
/// arrive from any thread; reports() and traces() return snapshots.
#ifndef LUMO_TESTING_H
#define LUMO_TESTING_H

#include <lumo/trace.h>

#include <memory>
#include <mutex>
#include <vector>

/// Helpers for tests of programs that report through lumo (korvel::testing).
namespace lumo::testing {

/// Collects every report and trace while it lives (see the file's comment).
class LUMO_API Capture {
 public:
  /// Installs the capture's sinks and `traceLevel` as the trace level.
  explicit Capture(int traceLevel = 0);
  /// Puts the previous sinks and trace level back.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// The reports collected so far, oldest first (a snapshot).
  std::vector<Report> reports() const;
  /// The traces collected so far, oldest first (a snapshot).
  std::vector<Trace> traces() const;
  /// Forgets what was collected.
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  ReportSink previousReportSink_;
  TraceSink previousTraceSink_;
  int previousLevel_;
};

}  // namespace lumo::testing

#endif  // LUMO_TESTING_H
