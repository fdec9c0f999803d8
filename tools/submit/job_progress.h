// What the client knows about its job while it runs, and the callback
// objects through which the server tells it.
//
// The callbacks (SheetMonitor, SetMonitor, SuspendClient, DeviceClient) run
// on the runtime's threads; they only record what they hear in JobProgress
// and wake the waiting main thread, which does everything else (display,
// recovery, deciding the outcome). A report that arrives twice, or for a
// sheet that already failed, counts once.
#ifndef KORVEL_TOOLS_SUBMIT_JOB_PROGRESS_H
#define KORVEL_TOOLS_SUBMIT_JOB_PROGRESS_H

#include "common/device_events.h"

#include <vemra/iface/korvel/korvel.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace submit {

namespace korvel = vemra::iface::Korvel;

// A line for the person watching, in the order things happened.
struct Notice {
  enum Kind { kEvent, kContradiction, kRecovered, kFailure } kind;
  std::string text;
};

class JobProgress {
 public:
  JobProgress(int sets, int sheetsPerSet);

  // ---- from the callbacks; `set` and `sheet` count from 0
  void SheetPrinted(int set, int sheet, korvel::CompleteResult result);
  void SheetFailed(int set, int sheet, korvel::FailedResult reason);
  void SetDelivered(int set);
  void SetFailed(int set, korvel::FailedResult reason);
  void Contradictions(const korvel::RuntimeContradictionList& contradictions);
  void Reconditioned(const korvel::ReconditionActionList& actions);
  void Event(korvel_tools::DeviceEvent event);

  // ---- for the main thread
  struct Counts {
    int sheetsPrinted = 0, sheetsFailed = 0, sheetsTotal = 0;
    int setsDelivered = 0, setsFailed = 0, setsTotal = 0;
    long long ink = 0;   // consumables reported for the printed sheets
    bool serverLeaving = false;
  };
  Counts Now();
  // Every sheet and every set has its answer (printed or failed).
  bool Finished();
  std::vector<Notice> TakeNotices();
  // Contradiction lists reported since the last call, oldest first, each
  // with how far the recoveries had come when it arrived.
  struct Reported;
  std::vector<Reported> TakeContradictions();
  // Waits until something is recorded, or `timeout` passes.
  void WaitForNews(std::chrono::milliseconds timeout);

  // The server's name of set `set` ("Set#3"), for the texts of its failures.
  void NameSet(int set, std::string name);

  // How far the recoveries have come: the recondition actions of each kind
  // reported done, and the times the engine resumed. A question about a
  // contradiction is stale once an action that resolves it, or a resumption,
  // came after the mark taken when it was asked.
  struct Recoveries {
    std::map<korvel::ReconditionActionType, int> done;
    int resumed = 0;
  };
  Recoveries RecoveriesSoFar();
  static bool ResolvedSince(const Recoveries& before, const Recoveries& now, korvel::ReconditionActionType fitting);

 private:
  enum class State { kPending, kDone, kFailed };
  void Changed();   // under the lock

  const int sets_, sheetsPerSet_;
  std::mutex mutex_;
  std::condition_variable news_;
  bool changed_ = false;
  std::vector<State> sheets_, setStates_;
  Counts counts_;
  std::vector<Notice> notices_;
  std::vector<Reported> contradictions_;
  std::vector<std::string> setNames_;
  Recoveries recoveries_;
};

struct JobProgress::Reported {
  korvel::RuntimeContradictionList contradictions;
  Recoveries mark;
};

class SheetMonitor : public korvel::IProgressMonitor {
 public:
  SheetMonitor(std::shared_ptr<JobProgress> progress, int set, int sheet);
  void reportComplete1(const korvel::CompleteResult& completeResult) override;
  void reportFailed(korvel::FailedResult failedResult) override;
  void reportComplete2(const korvel::CompleteResult& completeResult) override;

 private:
  const std::shared_ptr<JobProgress> progress_;
  const int set_, sheet_;
};

class SetMonitor : public korvel::IProgressMonitor {
 public:
  SetMonitor(std::shared_ptr<JobProgress> progress, int set);
  void reportComplete1(const korvel::CompleteResult& completeResult) override;
  void reportFailed(korvel::FailedResult failedResult) override;
  void reportComplete2(const korvel::CompleteResult& completeResult) override;

 private:
  const std::shared_ptr<JobProgress> progress_;
  const int set_;
};

class SuspendClient : public korvel::IPrinterSuspendClient {
 public:
  explicit SuspendClient(std::shared_ptr<JobProgress> progress);
  void reportRuntimeContradictions(const korvel::RuntimeContradictionList& runtimeContradictions) override;
  void reportReconditionActions(const korvel::ReconditionActionList& reconditionActions) override;

 private:
  const std::shared_ptr<JobProgress> progress_;
};

class DeviceClient : public korvel::IPrintDeviceClient {
 public:
  explicit DeviceClient(std::shared_ptr<JobProgress> progress);
  void notifyEvent1() override;
  void notifyEvent2() override;
  void notifyEvent3() override;
  void notifyEvent4() override;
  void notifyEvent5() override;
  void notifyEvent6() override;
  void notifyEvent7() override;

 private:
  const std::shared_ptr<JobProgress> progress_;
};

}  // namespace submit

#endif  // KORVEL_TOOLS_SUBMIT_JOB_PROGRESS_H
