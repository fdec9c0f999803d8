// The simulated print engine: input trays with media, a paper path that
// prints one sheet at a time at a set speed, output locations that take the
// finished sets, and a punch waste container.
//
// The engine knows nothing of connections or proxies. The interface objects
// (device.h, job_objects.h) hand it orders with callbacks, and it reports
// engine-wide happenings to one EngineObserver. Everything the engine does
// happens on its own thread: the public operations only queue a command and
// return at once, so a client's call never waits for printing, and every
// callback runs on the engine thread with no lock held.
//
// Runtime contradictions (an empty tray, a full output, a full waste
// container) hold the engine: the sheet in the paper path is finished, then
// nothing more is fed until Recondition() brings the fitting action
// (common/recovery.h). They arise from the model itself (a tray's sheets run
// out), on a schedule (after so many sheets), or on demand (Raise()).
#ifndef KORVEL_TOOLS_PRINTD_ENGINE_H
#define KORVEL_TOOLS_PRINTD_ENGINE_H

#include "common/device_events.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace printd {

namespace korvel = vemra::iface::Korvel;
using korvel_tools::DeviceEvent;

struct Tray {
  int id = 0;
  korvel::MediaInfo media;   // name, weight, width and length (mm) of what is loaded
  int sheets = 0;            // sheets left
  int capacity = 0;          // sheets after a refill
};

struct OutputBin {
  std::string name;
  int sheets = 0;     // sheets lying in it
  int capacity = 0;
};

enum class ContradictionKind { kTrayEmpty, kOutputFull, kWasteFull };

struct ScheduledContradiction {
  ContradictionKind kind = ContradictionKind::kTrayEmpty;
  int afterSheets = 0;   // raised once, right after this many sheets were printed
};

struct EngineConfig {
  int pagesPerMinute = 120;       // a duplex sheet takes the time of two pages
  std::vector<Tray> trays;
  std::vector<OutputBin> outputs;
  int punchWasteCapacity = 400;   // punched sheets until the punch waste is full; 0: never
  std::vector<ScheduledContradiction> schedule;
  // How long a set whose sheet is next in the paper path may send nothing
  // (no page, no sheet, no delimiter) before it is failed so that the engine
  // goes on with the other clients' sets; 0: wait however long.
  std::chrono::milliseconds stallLimit{30000};
};

// Two trays (plain and heavy A4) and two outputs ("stacker", "top-tray").
EngineConfig DefaultConfig();

// One sheet as the engine prints it. The callbacks run on the engine thread;
// they return false when whoever asked for the sheet is gone, and the engine
// then drops everything of that set's owner.
struct SheetOrder {
  std::string mediaName;            // chooses the tray when inputTrays is empty
  korvel::InputTrays inputTrays;    // the trays it may come from, in order of preference
  korvel::Plexity plexity = korvel::PLEXITY_NONE;
  bool punched = false;
  std::function<bool(const korvel::CompleteResult&)> printed;
  std::function<bool(korvel::FailedResult)> failed;
};

struct SetOrder {
  std::string output;               // name of an OutputBin
  korvel::StaplePostition staple = korvel::STAPLEPOSTITION_NONE;
  std::optional<korvel::Folding> folding;
  const void* owner = nullptr;      // who to drop the set with (its client's connection)
  std::string client;               // who opened it, for the log: "c3"
  std::string job;                  // the job it is part of (the client's own words), for the log and the console
  std::function<bool(const korvel::CompleteResult&)> delivered;
  std::function<bool(korvel::FailedResult)> failed;
};

enum class Side { kFront, kBack };

class EngineObserver {
 public:
  virtual ~EngineObserver() = default;
  virtual void OnEvent(DeviceEvent event) = 0;
  // Every contradiction that holds the engine now (sent again when a
  // recondition action resolved none of them).
  virtual void OnContradictions(const korvel::RuntimeContradictionList& contradictions) = 0;
  virtual void OnReconditioned(const korvel::ReconditionActionList& actions) = 0;
};

class Engine {
 public:
  Engine(EngineConfig config, std::shared_ptr<Log> log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Held weakly; set before Start.
  void SetObserver(std::weak_ptr<EngineObserver> observer);
  void Start();
  // Asks the engine thread to tell the observer it shuts down and to end;
  // waits at most `grace` for that. True when the thread has ended (then
  // Join returns at once).
  bool Stop(std::chrono::milliseconds grace);
  void Join();

  // ---- orders, from any thread; each returns at once.
  std::uint64_t OpenSet(SetOrder order);
  void UpdateSetOutput(std::uint64_t set, std::string output);
  std::uint64_t AddSheet(std::uint64_t set, SheetOrder order);
  void AddPage(std::uint64_t sheet, Side side, bool tonerSaving);
  // No more sheets for the set; once all are printed it is delivered and
  // `delivered` (if given) runs besides the set's own callback.
  void CloseSet(std::uint64_t set, std::function<bool(const korvel::CompleteResult&)> delivered,
                std::function<bool(korvel::FailedResult)> failed);
  // `from` names the sender in the log ("c3 (pid 42, user ann)"); may be empty.
  void Recondition(korvel::ReconditionActionType action, std::string from = {});
  // Calls `report` on the engine thread with every contradiction that holds
  // the engine then (an empty list when none does).
  void WithHolds(std::function<void(const korvel::RuntimeContradictionList&)> report);
  // The name the log gives a set from now on ("Set#7 of c3").
  void NameSet(std::uint64_t set, std::string name);

  // What the engine looks like now, for a console.
  struct SheetView {
    std::string set;     // the set's name
    int index = 0;       // within its set, from 1
    bool inPath = false;
  };
  struct SetView {
    std::uint64_t id = 0;
    std::string name, client, output, job;
    int opened = 0, printed = 0, failed = 0;
    bool closed = false;
    // Of a finished set: how it ended ("delivered", "failed", "stalled",
    // "dropped") and how long ago.
    std::string outcome;
    std::chrono::milliseconds finishedAgo{0};
  };
  // What the engine did since it started, for monitoring.
  struct Totals {
    std::uint64_t sheetsPrinted = 0, sheetsFailed = 0, setsDelivered = 0, setsFailed = 0, setsStalled = 0;
    std::map<ContradictionKind, std::uint64_t> holds;   // raised, by kind
  };
  struct State {
    std::vector<Tray> trays;
    std::vector<OutputBin> outputs;
    int punchWaste = 0, punchWasteCapacity = 0;
    std::vector<SetView> sets;
    std::vector<SheetView> queue;   // the paper path first, then the next sheets waiting (at most kQueueShown)
    int waiting = 0;                // sheets waiting in all, the one in the paper path not counted
    std::vector<SheetView> printed; // the latest sheets printed, newest first (at most kPrintedShown)
    std::vector<SetView> finished;  // sets finished within kFinishedKept, newest first
    korvel::RuntimeContradictionList holds;
    std::vector<ContradictionKind> holdKinds;   // the kind of each of `holds`
    int printedTotal = 0;
    bool busy = false;
    Totals totals;
  };
  static constexpr std::size_t kQueueShown = 8, kPrintedShown = 5, kFinishedShown = 16;
  static constexpr std::chrono::seconds kFinishedKept{60};
  // Asks the engine thread; nullopt when it does not answer within `wait`
  // (or is not running).
  std::optional<State> Look(std::chrono::milliseconds wait);
  void Raise(ContradictionKind kind);
  void DropOwner(const void* owner);
  // Runs `task` on the engine thread (for acknowledgements that must not
  // run inside the caller's call).
  void Post(std::function<void()> task);

 private:
  using Clock = std::chrono::steady_clock;

  struct SheetJob {
    std::uint64_t id = 0, set = 0;
    int index = 0;   // within its set, from 1
    SheetOrder order;
    bool front = false, back = false;   // pages received
    bool tonerSaving = false;
    bool flushed = false;               // a later sheet or the set's end came: print what it has
  };
  struct SetJob {
    std::uint64_t id = 0;
    SetOrder order;
    bool unknownOutput = false;
    bool closed = false;
    int opened = 0, printed = 0, failedSheets = 0;
    korvel::FailedResult firstFailure = korvel::FAILEDRESULT_UNSPECIFIED;
    std::map<korvel::ConsumableType, int> consumed;
    std::vector<std::function<bool(const korvel::CompleteResult&)>> extraDelivered;
    std::vector<std::function<bool(korvel::FailedResult)>> extraFailed;
    std::string name;   // empty: "set <id>"
    Clock::time_point heard;   // the latest order for the set or its sheets
  };
  struct Held {
    ContradictionKind kind;
    int target;   // tray id, output index or 0
    korvel::RuntimeContradiction report;
  };

  void Loop();
  // One step of work; when to look again (nullopt: when a command comes).
  std::optional<Clock::time_point> Step();
  std::optional<Clock::time_point> StartNextSheet();
  void FinishSheet();
  bool DeliverReadySet();
  bool SheetReady(const SheetJob& sheet) const;
  Tray* ChooseTray(SheetJob& sheet);
  void FailSheet(SheetJob& sheet, korvel::FailedResult reason, const std::string& why);
  void Hold(ContradictionKind kind, int target);
  void ResolveWith(korvel::ReconditionActionType action);
  void RaiseNow(ContradictionKind kind);
  void DropOwnerNow(const void* owner);
  void StallSet(SetJob& set);
  void Finished(const SetJob& set, const char* outcome);
  void Heard(std::uint64_t set);
  void Notify(DeviceEvent event);
  korvel::CompleteResult Consumables(const SheetJob& sheet, SetJob& set);
  std::string SetName(std::uint64_t id) const;

  const EngineConfig initial_;
  const std::shared_ptr<Log> log_;

  // Guards only the command queue and the stop flag; the engine's state
  // below belongs to the engine thread alone.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> commands_;
  bool stopRequested_ = false;
  bool stopped_ = false;
  std::condition_variable stoppedSignal_;
  std::thread thread_;
  std::uint64_t nextSet_ = 1, nextSheet_ = 1;   // under mutex_

  // ---- engine thread only
  std::weak_ptr<EngineObserver> observer_;
  std::vector<Tray> trays_;
  std::vector<OutputBin> outputs_;
  int punchWaste_ = 0;
  std::vector<ScheduledContradiction> schedule_;
  std::map<std::uint64_t, SetJob> sets_;
  std::map<std::uint64_t, SheetJob> sheets_;
  std::deque<std::uint64_t> queue_;   // sheets in the order they were opened
  struct InPath {
    std::uint64_t sheet;
    Clock::time_point done;
  };
  std::optional<InPath> inPath_;
  std::vector<Held> held_;
  int lastTray_ = -1, lastOutput_ = -1;   // indexes, for contradictions raised on demand
  int printedTotal_ = 0;
  bool busy_ = false;
  Totals totals_;
  struct FinishedSet {
    SetView view;
    Clock::time_point at;
  };
  std::deque<FinishedSet> finished_;    // newest first
  std::deque<SheetView> printedLast_;   // newest first
  // The sheet next in the paper path whose pages the engine waits for, and
  // since when: the stall limit counts from then or from the set's latest
  // order, whichever came later.
  struct WaitingFor {
    std::uint64_t sheet;
    Clock::time_point since;
  };
  std::optional<WaitingFor> waitingFor_;
};

// "tray-empty", "output-full", "waste-full"; nullopt for anything else.
std::optional<ContradictionKind> ContradictionKindFromName(const std::string& name);
const char* ContradictionKindName(ContradictionKind kind);

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_ENGINE_H
