#include "submit/job_progress.h"

#include "common/recovery.h"

namespace submit {

using namespace vemra::iface::Korvel;
using korvel_tools::DeviceEvent;

namespace {

// Sums the amounts of a sheet's consumables; a result without consumables adds 0.
long long Total(CompleteResult result) {
  long long total = 0;
  if (!result.hasConsumables()) return 0;
  for (ConsumableEntry entry : result.getConsumables()) {
    Integer64 amount = entry.getAmount();
    // An amount comes as two 32-bit halves. The lower one goes through unsigned so that a set top
    // bit is not taken as a sign: upper 1 and lower -1 give 4294967296 + 4294967295 = 8589934591.
    total += (static_cast<long long>(amount.getOrDefaultUpper(0)) << 32) +
             static_cast<long long>(static_cast<unsigned>(amount.getLower()));
  }
  return total;
}

// People count from 1: set 0, sheet 2 reads "sheet 3 of set 1".
std::string SheetName(int set, int sheet) {
  return "sheet " + std::to_string(sheet + 1) + " of set " + std::to_string(set + 1);
}

// The failure in words; the interface carries only its kind, so the reason
// itself is in the server's log, which names the set as the server sees it.
std::string FailureText(FailedResult reason, const std::string& serverName) {
  std::string text = korvel_tools::ValueName(reason);
  switch (reason) {
    case FAILEDRESULT_NOT_SEPARATED:
      text = "the printer did not feed it (NOT_SEPARATED)";
      break;
    case FAILEDRESULT_CONNECTION_LOST:
      text = "the connection was lost (CONNECTION_LOST)";
      break;
    default:
      text = "the printer reports " + text;
      break;
  }
  return text + "; the interface carries no reason: the server's log tells why" +
         (serverName.empty() ? std::string() : " (it names the set " + serverName + ")");
}

}  // namespace

JobProgress::JobProgress(int sets, int sheetsPerSet)
    : sets_(sets),
      sheetsPerSet_(sheetsPerSet),
      sheets_(static_cast<std::size_t>(sets * sheetsPerSet), State::kPending),
      setStates_(static_cast<std::size_t>(sets), State::kPending),
      setNames_(static_cast<std::size_t>(sets)) {
  counts_.sheetsTotal = sets * sheetsPerSet;
  counts_.setsTotal = sets;
}

// The flag outlives the notification, so news recorded while nobody waits still ends the next
// WaitForNews at once.
void JobProgress::Changed() {
  changed_ = true;
  news_.notify_all();
}

void JobProgress::SheetPrinted(int set, int sheet, CompleteResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With 4 sheets per set, sheet 2 of set 1 is at index 6. A position past the end makes at()
  // throw before anything is counted.
  State& state = sheets_.at(static_cast<std::size_t>(set * sheetsPerSet_ + sheet));
  if (state != State::kPending) return;
  state = State::kDone;
  ++counts_.sheetsPrinted;
  // Added after the pending check, so a repeated report does not add its ink again.
  counts_.ink += Total(std::move(result));
  Changed();
}

void JobProgress::SheetFailed(int set, int sheet, FailedResult reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = sheets_.at(static_cast<std::size_t>(set * sheetsPerSet_ + sheet));
  if (state != State::kPending) return;
  state = State::kFailed;
  ++counts_.sheetsFailed;
  notices_.push_back({Notice::kFailure, SheetName(set, sheet) + " failed: " +
                                            FailureText(reason, setNames_.at(static_cast<std::size_t>(set)))});
  Changed();
}

// Sets have their own states; a delivered set does not mark its sheets as printed.
void JobProgress::SetDelivered(int set) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = setStates_.at(static_cast<std::size_t>(set));
  if (state != State::kPending) return;
  state = State::kDone;
  ++counts_.setsDelivered;
  Changed();
}

void JobProgress::SetFailed(int set, FailedResult reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& state = setStates_.at(static_cast<std::size_t>(set));
  if (state != State::kPending) return;
  state = State::kFailed;
  ++counts_.setsFailed;
  notices_.push_back({Notice::kFailure, "set " + std::to_string(set + 1) + " failed: " +
                                            FailureText(reason, setNames_.at(static_cast<std::size_t>(set)))});
  Changed();
}

void JobProgress::Contradictions(const RuntimeContradictionList& contradictions) {
  std::lock_guard<std::mutex> lock(mutex_);
  contradictions_.push_back(Reported{contradictions, recoveries_});
  Changed();
}

void JobProgress::Reconditioned(const ReconditionActionList& actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const ReconditionAction& action : actions) {
    ++recoveries_.done[ReconditionAction(action).getReconditionAction()];
    notices_.push_back({Notice::kRecovered, "recovered: " + korvel_tools::Describe(action)});
  }
  Changed();
}

void JobProgress::Event(DeviceEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event == DeviceEvent::kShuttingDown) counts_.serverLeaving = true;
  if (event == DeviceEvent::kResumed) ++recoveries_.resumed;
  notices_.push_back({Notice::kEvent, korvel_tools::DeviceEventText(event)});
  Changed();
}

JobProgress::Counts JobProgress::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// Failures are answers too. For 2 sets of 4 sheets, 7 printed and 1 failed make up the 8 sheets,
// but the job is finished only once both sets have answered as well.
bool JobProgress::Finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.sheetsPrinted + counts_.sheetsFailed == counts_.sheetsTotal &&
         counts_.setsDelivered + counts_.setsFailed == counts_.setsTotal;
}

std::vector<Notice> JobProgress::TakeNotices() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Moving the vector out leaves the member empty, so the next call returns only what came later.
  return std::move(notices_);
}

std::vector<JobProgress::Reported> JobProgress::TakeContradictions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(contradictions_);
}

void JobProgress::WaitForNews(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers news that came before the wait began and wakeups without news.
  news_.wait_for(lock, timeout, [this] { return changed_; });
  // One wakeup may stand for several reports, so the caller must look at everything recorded, not
  // at a single item.
  changed_ = false;
}

void JobProgress::NameSet(int set, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  setNames_.at(static_cast<std::size_t>(set)) = std::move(name);
}

JobProgress::Recoveries JobProgress::RecoveriesSoFar() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recoveries_;
}

bool JobProgress::ResolvedSince(const Recoveries& before, const Recoveries& now, ReconditionActionType fitting) {
  if (now.resumed > before.resumed) return true;
  const auto count = [fitting](const Recoveries& r) {
    const auto found = r.done.find(fitting);
    return found == r.done.end() ? 0 : found->second;
  };
  return count(now) > count(before);
}

// ---- the callback objects

SheetMonitor::SheetMonitor(std::shared_ptr<JobProgress> progress, int set, int sheet)
    : progress_(std::move(progress)), set_(set), sheet_(sheet) {}
// The monitor supplies the position, fixed when it was made, so each sheet needs a monitor of its
// own.
void SheetMonitor::reportComplete1(const CompleteResult& result) { progress_->SheetPrinted(set_, sheet_, result); }
void SheetMonitor::reportFailed(FailedResult reason) { progress_->SheetFailed(set_, sheet_, reason); }
// A sheet is reported printed with reportComplete1; a server that uses the
// other report for sheets is understood all the same.
void SheetMonitor::reportComplete2(const CompleteResult& result) { progress_->SheetPrinted(set_, sheet_, result); }

SetMonitor::SetMonitor(std::shared_ptr<JobProgress> progress, int set) : progress_(std::move(progress)), set_(set) {}
// Acknowledges an operation of the set; nothing to count.
void SetMonitor::reportComplete1(const CompleteResult&) {}
void SetMonitor::reportFailed(FailedResult reason) { progress_->SetFailed(set_, reason); }
// For a set, this second report means delivery. Its result is not added to the ink, which comes
// from the sheets alone.
void SetMonitor::reportComplete2(const CompleteResult&) { progress_->SetDelivered(set_); }

SuspendClient::SuspendClient(std::shared_ptr<JobProgress> progress) : progress_(std::move(progress)) {}
void SuspendClient::reportRuntimeContradictions(const RuntimeContradictionList& list) {
  progress_->Contradictions(list);
}
void SuspendClient::reportReconditionActions(const ReconditionActionList& list) { progress_->Reconditioned(list); }

DeviceClient::DeviceClient(std::shared_ptr<JobProgress> progress) : progress_(std::move(progress)) {}
void DeviceClient::notifyEvent1() { progress_->Event(DeviceEvent::kPrinting); }
void DeviceClient::notifyEvent2() { progress_->Event(DeviceEvent::kIdle); }
void DeviceClient::notifyEvent3() { progress_->Event(DeviceEvent::kHeld); }
void DeviceClient::notifyEvent4() { progress_->Event(DeviceEvent::kResumed); }
// Only an event for the display: the delivered count comes from SetMonitor.
void DeviceClient::notifyEvent5() { progress_->Event(DeviceEvent::kSetDelivered); }
void DeviceClient::notifyEvent6() { progress_->Event(DeviceEvent::kMediaChanged); }
void DeviceClient::notifyEvent7() { progress_->Event(DeviceEvent::kShuttingDown); }

}  // namespace submit
