// Showing a job's progress: a live bar on a terminal, plain lines otherwise
// (a log file, a pipe, a test), so that the output stays readable either way.
#ifndef KORVEL_TOOLS_SUBMIT_PROGRESS_DISPLAY_H
#define KORVEL_TOOLS_SUBMIT_PROGRESS_DISPLAY_H

#include "submit/job_progress.h"

#include <memory>
#include <ostream>
#include <string>

namespace submit {

class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // The current counts; called often, shows only what changed.
  virtual void Show(const JobProgress::Counts& counts) = 0;
  // A line of its own (a contradiction, a recovery, a failure).
  virtual void Line(const std::string& text) = 0;
  // Makes room for a question to the operator on the same stream.
  virtual void Interrupt() = 0;
  // The job is over: leaves the last state on screen.
  virtual void Finish() = 0;
};

// `terminal`: draw the bar in place with carriage returns.
std::unique_ptr<ProgressDisplay> MakeProgressDisplay(std::ostream& out, bool terminal);

}  // namespace submit

#endif  // KORVEL_TOOLS_SUBMIT_PROGRESS_DISPLAY_H
