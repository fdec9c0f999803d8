#include "submit/job_runner.h"

#include "common/peer.h"
#include "common/recovery.h"
#include "common/user_terms.h"
#include "submit/job_progress.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace submit {

using namespace vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;
using Clock = std::chrono::steady_clock;

namespace {

// Closes the connection when the time limit passes, so that nothing the
// client does can wait longer, not even a call the server never answers.
class Watchdog {
 public:
  // The thread starts in the body, when the mutex, the condition and the flags already exist. It
  // holds its own reference to the connection.
  Watchdog(std::shared_ptr<conduit::ConnectionHandler> connection, std::chrono::milliseconds limit)
      : deadline_(Clock::now() + limit) {
    thread_ = std::thread([this, connection = std::move(connection)] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wait until done, or until the deadline (which may move closer meanwhile).
      while (!done_ && Clock::now() < deadline_) cancelled_.wait_until(lock, deadline_);
      if (done_) return;
      expired_ = true;
      // Closing may take time, and Expired() and Within() need the mutex meanwhile.
      lock.unlock();
      if (connection) connection->Close();
    });
  }
  ~Watchdog() {
    {
      // Set under the mutex, so the change cannot slip between the thread's check of done_ and its
      // wait, which would then sleep until the deadline.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cancelled_.notify_all();
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  bool Expired() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clock is asked too, because the thread may not have woken yet when the deadline has
    // passed.
    return expired_ || Clock::now() >= deadline_;
  }
  // Brings the deadline to at most `left` from now.
  void Within(std::chrono::milliseconds left) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The deadline only moves closer: with 1 s left, a call with 2 s changes nothing. The wakeup
    // makes the thread wait for the new time.
    deadline_ = std::min(deadline_, Clock::now() + left);
    cancelled_.notify_all();
  }

 private:
  Clock::time_point deadline_;
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool done_ = false, expired_ = false;
  std::thread thread_;
};

class Run {
 public:
  // The time limit starts counting here, before the first request. The watchdog takes its
  // connection from device_, so device_ must stay declared before it.
  Run(std::shared_ptr<IPrintDevice> device, const JobDescription& job, const RunOptions& options)
      : device_(std::move(device)),
        job_(job),
        options_(options),
        display_(*options.display),
        progress_(std::make_shared<JobProgress>(job.sets, job.sheetsPerSet)),
        watchdog_(korvel_tools::ConnectionOf(device_), options.timeLimit) {}

  RunResult Go() {
    try {
      if (auto failed = Submit()) return *failed;
      if (auto failed = Wait()) return *failed;
    } catch (const std::exception& error) {
      // The server answered a call with an error (RemoteError) or the runtime refused one.
      if (!Connected()) return Stopped();
      return {Outcome::kFailed, std::string("the server refused a request: ") + error.what()};
    }
    Report();
    // The job is over: saying goodbye must not take what is left of the time limit.
    watchdog_.Within(std::chrono::seconds(2));
    device_->unregisterSuspendClient(suspendClient_);
    device_->unregisterClient(client_);
    const auto counts = progress_->Now();
    using korvel_tools::Count;
    if (counts.sheetsFailed + counts.setsFailed > 0) {
      return {Outcome::kFailed, "the job failed: " + std::to_string(counts.sheetsFailed) + " of " +
                                    Count(counts.sheetsTotal, "sheet", "sheets") + " and " +
                                    std::to_string(counts.setsFailed) + " of " +
                                    Count(counts.setsTotal, "set", "sets") + " could not be printed"};
    }
    return {Outcome::kDone, "job done: " + Count(counts.sheetsPrinted, "sheet", "sheets") + " printed, " +
                                Count(counts.setsDelivered, "set", "sets") + " delivered"};
  }

 private:
  // Also false once the time is up, even if the connection has not been closed yet.
  bool Connected() { return korvel_tools::Reachable(device_) && !watchdog_.Expired(); }

  // Why the run cannot go on although nothing was reported failed.
  RunResult Stopped() {
    const auto counts = progress_->Now();
    const std::string where = " (" + std::to_string(counts.sheetsPrinted) + " of " +
                              korvel_tools::Count(counts.sheetsTotal, "sheet", "sheets") + " printed)";
    if (watchdog_.Expired()) {
      std::ostringstream limit;
      limit << options_.timeLimit.count() / 1000.0;
      return {Outcome::kTimedOut, "the job did not finish within the time limit of " + limit.str() + " s" + where};
    }
    if (counts.serverLeaving) return {Outcome::kConnectionLost, "the server shut down during the job" + where};
    return {Outcome::kConnectionLost, "lost the connection to the server" + where};
  }

  std::optional<RunResult> Submit() {
    client_ = std::make_shared<DeviceClient>(progress_);
    suspendClient_ = std::make_shared<SuspendClient>(progress_);
    const std::shared_ptr<IPrinter> printer = device_->registerClient(client_);
    if (!printer) return Stopped();
    device_->registerSuspendClient(suspendClient_);
    for (int s = 0; s < job_.sets; ++s) {
      auto setMonitor = std::make_shared<SetMonitor>(progress_, s);
      monitors_.push_back(setMonitor);
      const std::shared_ptr<ISet> set = printer->openSet(setMonitor, job_.SetAttributesFor(s));
      if (!set) return Stopped();
      progress_->NameSet(s, korvel_tools::Name(set));
      for (int i = 0; i < job_.sheetsPerSet; ++i) {
        auto sheetMonitor = std::make_shared<SheetMonitor>(progress_, s, i);
        monitors_.push_back(sheetMonitor);
        const std::shared_ptr<ISheet> sheet =
            set->openSheet(sheetMonitor, job_.SheetAttributesFor(s, i), job_.Media());
        if (!sheet) return Stopped();
        if (job_.HasFront()) sheet->submitPage1(job_.PageFor(s, i, false));
        if (job_.HasBack()) sheet->submitPage2(job_.PageFor(s, i, true));
        if (!Connected()) return Stopped();
        Report();
      }
      set->delimitSet(setMonitor, s + 1 == job_.sets ? SETDELIMITER_END_OF_JOB : SETDELIMITER_END_OF_DELIVERSET,
                      STACKEJECT_STACK_COMPLETED);
    }
    return std::nullopt;
  }

  // Contradictions are answered before the check for the end, since a held printer may report
  // nothing more until then.
  std::optional<RunResult> Wait() {
    for (;;) {
      Report();
      if (auto failed = Recover()) return failed;
      if (progress_->Finished()) return std::nullopt;
      if (!Connected()) {
        // A report may have come in with the loss; a finished job is finished.
        Report();
        if (progress_->Finished()) return std::nullopt;
        return Stopped();
      }
      // A lost connection or a passed deadline records no news, so the wait is kept short to
      // notice them.
      progress_->WaitForNews(std::chrono::milliseconds(100));
    }
  }

  // Shows what happened since the last look.
  void Report() {
    for (const Notice& notice : progress_->TakeNotices()) {
      if (notice.kind == Notice::kRecovered) answered_.clear();   // new contradictions may look like old ones
      // A hidden event has still been taken from the queue and will not come back.
      if (notice.kind == Notice::kEvent && !options_.showEvents) continue;
      display_.Line(notice.kind == Notice::kEvent ? "event: " + notice.text : notice.text);
    }
    display_.Show(progress_->Now());
  }

  // Answers the contradictions reported since the last look, each once. A
  // question whose contradiction someone else resolves meanwhile is
  // withdrawn (and says so) rather than answered late.
  std::optional<RunResult> Recover() {
    for (const JobProgress::Reported& reported : progress_->TakeContradictions()) {
      for (RuntimeContradiction contradiction : reported.contradictions) {
        const std::string key = ToString(contradiction);
        if (!answered_.insert(key).second) continue;
        const std::string text = korvel_tools::Describe(contradiction);
        const std::string todo = korvel_tools::Task(contradiction);
        const ReconditionActionType fitting = korvel_tools::FittingAction(contradiction.getRuntimeContradiction());
        const auto resolvedElsewhere = [&] {
          return JobProgress::ResolvedSince(reported.mark, progress_->RecoveriesSoFar(), fitting);
        };
        if (resolvedElsewhere()) continue;   // reported, and seen to, while this client looked elsewhere
        display_.Line("contradiction: " + text);
        std::string why;
        const auto action = options_.decider->Decide(
            todo, fitting, [&] { return Connected() && !resolvedElsewhere(); }, why);
        if (!action) {
          if (!Connected()) return Stopped();
          if (resolvedElsewhere()) {
            display_.Line("question withdrawn: " + text + " was seen to elsewhere");
            continue;
          }
          return RunResult{Outcome::kFailed, "the printer is held (" + text + ") and " + why};
        }
        display_.Line("recovering: " + korvel_tools::Done(contradiction));
        device_->notifyReconditionAction(*action);
      }
    }
    return std::nullopt;
  }

  const std::shared_ptr<IPrintDevice> device_;
  const JobDescription& job_;
  const RunOptions& options_;
  ProgressDisplay& display_;
  const std::shared_ptr<JobProgress> progress_;
  Watchdog watchdog_;
  std::shared_ptr<DeviceClient> client_;
  std::shared_ptr<SuspendClient> suspendClient_;
  std::vector<std::shared_ptr<IProgressMonitor>> monitors_;   // alive until the job is over
  std::set<std::string> answered_;
};

}  // namespace

RunResult RunJob(const std::shared_ptr<IPrintDevice>& device, const JobDescription& job, const RunOptions& options) {
  const std::string problem = job.Problem();
  if (!problem.empty()) return {Outcome::kUsage, problem};
  if (!device) return {Outcome::kNoServer, "no print device to submit to"};
  // The temporary Run is destroyed at the end of this statement, which joins the watchdog thread
  // before the display is finished.
  RunResult result = Run(device, job, options).Go();
  options.display->Finish();
  return result;
}

RunResult SubmitJob(const JobDescription& job, const RunOptions& options) {
  const std::string problem = job.Problem();
  if (!problem.empty()) return {Outcome::kUsage, problem};
  std::shared_ptr<IPrintDevice> device;
  using korvel_tools::InUserTerms;
  try {
    device = IPrintDevice::Connect();
  } catch (const conduit::RefusedError& error) {
    return {Outcome::kRefused, "the print server refused the connection: " + InUserTerms(error.what())};
  } catch (const conduit::SettingsError& error) {
    return {Outcome::kUsage, InUserTerms(error.what())};
  } catch (const conduit::ConnectError& error) {
    return {Outcome::kNoServer, "no print server answered: " + InUserTerms(error.what())};
  } catch (const std::exception& error) {
    // Something answered, but not as a print server does (the root request).
    return {Outcome::kRefused, "the print server refused the connection: " + InUserTerms(error.what())};
  }
  if (!device) return {Outcome::kRefused, "the print server did not answer the connection's first request"};
  return RunJob(device, job, options);
}

}  // namespace submit
