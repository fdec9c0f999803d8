// Running a job against a print server, from connecting to the outcome.
//
// The steps, as a client of the interface takes them:
//   1. registerClient (engine events) and registerSuspendClient (runtime
//      contradictions and recondition actions);
//   2. per set: openSet with a set monitor; per sheet: openSheet with a sheet
//      monitor, then the pages with submitPage1 (front) and submitPage2
//      (back); then delimitSet;
//   3. wait until every sheet is reported printed (reportComplete1) and every
//      set delivered (reportComplete2), answering contradictions on the way
//      with notifyReconditionAction as the Operator decides;
//   4. unregister.
// A time limit bounds the whole run: when it passes, the connection is
// closed, which also ends a call that the server never answers.
#ifndef KORVEL_TOOLS_SUBMIT_JOB_RUNNER_H
#define KORVEL_TOOLS_SUBMIT_JOB_RUNNER_H

#include "submit/job.h"
#include "submit/operator.h"
#include "submit/progress_display.h"

#include <vemra/iface/korvel/korvel.h>

#include <chrono>
#include <memory>
#include <string>

namespace submit {

// The exit status of korvel-submit.
enum class Outcome : int {
  kDone = 0,             // every sheet printed, every set delivered
  kFailed = 1,           // the server reported sheets or sets failed, or nobody recovered a contradiction
  kUsage = 2,            // the command line describes no valid job, or its settings cannot work
  kNoServer = 3,         // no server answered
  kConnectionLost = 4,   // the server went away during the job
  kTimedOut = 5,         // the time limit passed
  kRefused = 6,          // a server answered and refused the connection (TLS, access, its bounds)
};

struct RunResult {
  Outcome outcome = Outcome::kDone;
  std::string message;   // one line for the user
};

struct RunOptions {
  std::chrono::milliseconds timeLimit{std::chrono::seconds(120)};
  Operator* decider = nullptr;         // required
  ProgressDisplay* display = nullptr;  // required
  bool showEvents = false;             // also show the engine's events
};

// Connects to the server (IPrintDevice::Connect) and runs the job.
RunResult SubmitJob(const JobDescription& job, const RunOptions& options);

// Runs the job on a device that is already connected.
RunResult RunJob(const std::shared_ptr<korvel::IPrintDevice>& device, const JobDescription& job,
                 const RunOptions& options);

}  // namespace submit

#endif  // KORVEL_TOOLS_SUBMIT_JOB_RUNNER_H
