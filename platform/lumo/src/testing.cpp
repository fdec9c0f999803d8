#include <lumo/testing.h>

#include <utility>

namespace lumo::testing {

// Shared with the installed sinks, so that a sink copy still running on another
// thread after the capture is gone writes into live storage.
struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Report> reports;
  std::vector<Trace> traces;
};

Capture::Capture(int traceLevel) : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  previousReportSink_ = SetReportSink([state](const Report& report) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reports.push_back(report);
  });
  previousTraceSink_ = SetTraceSink([state](const Trace& trace) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->traces.push_back(trace);
  });
  previousLevel_ = SetTraceLevel(traceLevel);
}

Capture::~Capture() {
  SetTraceLevel(previousLevel_);
  SetTraceSink(std::move(previousTraceSink_));
  SetReportSink(std::move(previousReportSink_));
}

std::vector<Report> Capture::reports() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reports;
}

std::vector<Trace> Capture::traces() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->traces;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->reports.clear();
  state_->traces.clear();
}

}  // namespace lumo::testing
