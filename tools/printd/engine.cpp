#include "printd/engine.h"

#include "common/recovery.h"

#include <algorithm>
#include <future>
#include <sstream>

namespace printd {

using namespace vemra::iface::Korvel;

namespace {

MediaInfo Media(const std::string& name, int weight, int width, int length) {
  MediaInfo media;
  media.setName(name);
  media.setWeight(weight);
  media.setWidth(width);
  media.setLength(length);
  return media;
}

// Ink per printed side, in the engine's unit (0.1 microlitre), by channel.
struct Ink {
  ConsumableType type;
  int amount;
};
// One side uses 24 + 22 + 20 + 40 = 106 units, that is 10.6 microlitres; a duplex sheet uses both
// tables, 212 units.
const Ink kFrontInk[] = {{CONSUMABLETYPE_FRONT_SIDE_INK_CYAN, 24},
                         {CONSUMABLETYPE_FRONT_SIDE_INK_MAGENTA, 22},
                         {CONSUMABLETYPE_FRONT_SIDE_INK_YELLOW, 20},
                         {CONSUMABLETYPE_FRONT_SIDE_INK_BLACK, 40}};
const Ink kBackInk[] = {{CONSUMABLETYPE_BACK_SIDE_INK_CYAN, 24},
                        {CONSUMABLETYPE_BACK_SIDE_INK_MAGENTA, 22},
                        {CONSUMABLETYPE_BACK_SIDE_INK_YELLOW, 20},
                        {CONSUMABLETYPE_BACK_SIDE_INK_BLACK, 40}};

// Lists only the channels present in the map, in the order of the enumeration: a front-only sheet
// gives four entries and no zero entries for the back.
ConsumablesList ToList(const std::map<ConsumableType, int>& amounts) {
  ConsumablesList list;
  for (const auto& [type, amount] : amounts) list.emplace_back(type, Integer64(std::nullopt, amount));
  return list;
}

// Everything but backplex counts as printing the front, including PLEXITY_NONE, the default of a
// SheetOrder, so such a sheet waits for a front page.
bool PrintsFront(Plexity plexity) { return plexity != PLEXITY_BACKPLEX; }
bool PrintsBack(Plexity plexity) { return plexity == PLEXITY_BACKPLEX || plexity == PLEXITY_DUPLEX; }

}  // namespace

EngineConfig DefaultConfig() {
  EngineConfig config;
  // Order matters in both lists: a sheet that names neither tray nor media takes the first tray,
  // and a set that names no output goes to the first output.
  config.trays = {Tray{1, Media("plain", 80, 210, 297), 500, 500}, Tray{2, Media("heavy", 160, 210, 297), 250, 250}};
  config.outputs = {OutputBin{"stacker", 0, 2000}, OutputBin{"top-tray", 0, 250}};
  return config;
}

std::optional<ContradictionKind> ContradictionKindFromName(const std::string& name) {
  if (name == "tray-empty") return ContradictionKind::kTrayEmpty;
  if (name == "output-full") return ContradictionKind::kOutputFull;
  if (name == "waste-full") return ContradictionKind::kWasteFull;
  return std::nullopt;
}

const char* ContradictionKindName(ContradictionKind kind) {
  switch (kind) {
    case ContradictionKind::kTrayEmpty:
      return "tray-empty";
    case ContradictionKind::kOutputFull:
      return "output-full";
    case ContradictionKind::kWasteFull:
      return "waste-full";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// The working copies are taken from initial_, not from config, which has been moved from by then.
// This relies on initial_ being declared before them, since members are initialized in declaration
// order.
Engine::Engine(EngineConfig config, std::shared_ptr<Log> log)
    : initial_(std::move(config)),
      log_(std::move(log)),
      trays_(initial_.trays),
      outputs_(initial_.outputs),
      schedule_(initial_.schedule) {}

// A grace of zero only sends the request; Join does the waiting. The last reference must not be
// released on the engine thread, because a thread cannot join itself.
Engine::~Engine() {
  Stop(std::chrono::milliseconds(0));
  Join();
}

void Engine::SetObserver(std::weak_ptr<EngineObserver> observer) { observer_ = std::move(observer); }

void Engine::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

bool Engine::Stop(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopRequested_ = true;
  wake_.notify_all();
  if (!thread_.joinable()) return true;
  // The wait releases the mutex, which Loop needs to set stopped_. False means only that the grace
  // ran out: the request stands and the thread still ends later.
  return stoppedSignal_.wait_for(lock, grace, [this] { return stopped_; });
}

void Engine::Join() {
  if (thread_.joinable()) thread_.join();
}

// Tasks run in the order they were posted. One posted from a command or callback runs in the next
// pass of Loop, not within the current one.
void Engine::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(std::move(task));
  wake_.notify_all();
}

// ---- orders: each becomes a command for the engine thread

std::uint64_t Engine::OpenSet(SetOrder order) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextSet_++;
  }
  Post([this, id, order = std::move(order)]() mutable {
    SetJob& set = sets_[id];
    set.id = id;
    set.order = std::move(order);
    set.heard = Clock::now();
    if (set.order.output.empty() && !outputs_.empty()) set.order.output = outputs_.front().name;
    const bool known = std::any_of(outputs_.begin(), outputs_.end(),
                                   [&](const OutputBin& bin) { return bin.name == set.order.output; });
    if (!known) {
      set.unknownOutput = true;
      log_->Write(Log::kErrors, SetName(id) + " names output \"" + set.order.output +
                                   "\", which this printer does not have: it will fail");
    }
  });
  return id;
}

void Engine::UpdateSetOutput(std::uint64_t set, std::string output) {
  Post([this, set, output = std::move(output)] {
    const auto found = sets_.find(set);
    if (found == sets_.end()) return;
    found->second.heard = Clock::now();
    found->second.order.output = output;
    found->second.unknownOutput = std::none_of(outputs_.begin(), outputs_.end(),
                                               [&](const OutputBin& bin) { return bin.name == output; });
  });
}

std::uint64_t Engine::AddSheet(std::uint64_t set, SheetOrder order) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextSheet_++;
  }
  Post([this, id, set, order = std::move(order)]() mutable {
    const auto owner = sets_.find(set);
    SheetJob sheet;
    sheet.id = id;
    sheet.set = set;
    sheet.order = std::move(order);
    if (owner == sets_.end() || owner->second.closed) {
      FailSheet(sheet, FAILEDRESULT_UNSPECIFIED, "its set is already delimited");
      return;
    }
    // The sheet before this one in the same set gets no more pages.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
      SheetJob& earlier = sheets_.at(*it);
      if (earlier.set == set) {
        earlier.flushed = true;
        break;
      }
    }
    sheet.index = ++owner->second.opened;
    owner->second.heard = Clock::now();
    sheets_.emplace(id, std::move(sheet));
    queue_.push_back(id);
  });
  return id;
}

void Engine::AddPage(std::uint64_t sheet, Side side, bool tonerSaving) {
  Post([this, sheet, side, tonerSaving] {
    const auto found = sheets_.find(sheet);
    if (found == sheets_.end()) {
      log_->Write(Log::kJobs, "a page arrived for a sheet that is no longer queued; ignored");
      return;
    }
    bool& seen = side == Side::kFront ? found->second.front : found->second.back;
    if (seen) log_->Write(Log::kJobs, "a second page for the same side of a sheet replaces the first");
    seen = true;
    Heard(found->second.set);
    found->second.tonerSaving = found->second.tonerSaving || tonerSaving;
  });
}

void Engine::CloseSet(std::uint64_t set, std::function<bool(const CompleteResult&)> delivered,
                      std::function<bool(FailedResult)> failed) {
  Post([this, set, delivered = std::move(delivered), failed = std::move(failed)]() mutable {
    const auto found = sets_.find(set);
    if (found == sets_.end() || found->second.closed) {
      log_->Write(Log::kJobs, SetName(set) + " was delimited twice or is gone; ignored");
      if (failed) failed(FAILEDRESULT_UNSPECIFIED);
      return;
    }
    found->second.closed = true;
    found->second.heard = Clock::now();
    if (delivered) found->second.extraDelivered.push_back(std::move(delivered));
    if (failed) found->second.extraFailed.push_back(std::move(failed));
    for (const std::uint64_t id : queue_) {
      SheetJob& sheet = sheets_.at(id);
      if (sheet.set == set) sheet.flushed = true;
    }
  });
}

void Engine::Recondition(ReconditionActionType action, std::string from) {
  Post([this, action, from = std::move(from)] {
    if (!from.empty()) {
      log_->Write(Log::kJobs, from + " says: " + korvel_tools::Describe(action) + " is done");
    }
    ResolveWith(action);
  });
}

void Engine::WithHolds(std::function<void(const RuntimeContradictionList&)> report) {
  Post([this, report = std::move(report)] {
    RuntimeContradictionList all;
    for (const Held& held : held_) all.push_back(held.report);
    report(all);
  });
}

void Engine::NameSet(std::uint64_t set, std::string name) {
  Post([this, set, name = std::move(name)]() mutable {
    const auto found = sets_.find(set);
    if (found != sets_.end()) found->second.name = std::move(name);
  });
}

std::optional<Engine::State> Engine::Look(std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable() || stopped_) return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<State>>();
  std::future<State> answer = promise->get_future();
  Post([this, promise] {
    State state;
    state.trays = trays_;
    state.outputs = outputs_;
    state.punchWaste = punchWaste_;
    state.punchWasteCapacity = initial_.punchWasteCapacity;
    state.printedTotal = printedTotal_;
    state.busy = busy_;
    for (const auto& [id, set] : sets_) {
      SetView view;
      view.id = id;
      view.name = SetName(id);
      view.client = set.order.client;
      view.job = set.order.job;
      view.output = set.order.output;
      view.opened = set.opened;
      view.printed = set.printed;
      view.failed = set.failedSheets;
      view.closed = set.closed;
      state.sets.push_back(std::move(view));
    }
    const auto sheetView = [&](std::uint64_t id, bool inPath) {
      const auto found = sheets_.find(id);
      if (found == sheets_.end()) return;
      state.queue.push_back(SheetView{SetName(found->second.set), found->second.index, inPath});
    };
    // The paper path and the next sheets: a long job queues thousands.
    if (inPath_) sheetView(inPath_->sheet, true);
    for (std::size_t i = 0; i < queue_.size() && i < kQueueShown; ++i) sheetView(queue_[i], false);
    state.waiting = static_cast<int>(queue_.size());
    state.printed.assign(printedLast_.begin(), printedLast_.end());
    const auto now = Clock::now();
    while (!finished_.empty() && now - finished_.back().at > kFinishedKept) finished_.pop_back();
    for (const FinishedSet& done : finished_) {
      SetView view = done.view;
      view.finishedAgo = std::chrono::duration_cast<std::chrono::milliseconds>(now - done.at);
      state.finished.push_back(std::move(view));
    }
    for (const Held& held : held_) {
      state.holds.push_back(held.report);
      state.holdKinds.push_back(held.kind);
    }
    state.totals = totals_;
    promise->set_value(std::move(state));
  });
  if (answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

void Engine::Raise(ContradictionKind kind) {
  Post([this, kind] { RaiseNow(kind); });
}

void Engine::DropOwner(const void* owner) {
  Post([this, owner] { DropOwnerNow(owner); });
}

// ---- the engine thread

void Engine::Loop() {
  // A time already reached lets the first wait return at once, so Step runs without waiting for a
  // command.
  std::optional<Clock::time_point> wakeAt = Clock::now();
  for (;;) {
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto pending = [this] { return stopRequested_ || !commands_.empty(); };
      if (wakeAt) {
        wake_.wait_until(lock, *wakeAt, pending);
      } else {
        wake_.wait(lock, pending);
      }
      // The batch is swapped out and run without the lock, so commands can call Post and clients'
      // threads are not held up meanwhile.
      commands.swap(commands_);
      stopping = stopRequested_;
    }
    for (auto& command : commands) command();
    // Commands taken with the stop request have run by now, but no further Step follows: a sheet
    // in the paper path is not finished.
    if (stopping) break;
    wakeAt = Step();
  }
  // Comes before stopped_ is set, so when Stop answers true for a running engine the observer has
  // already been told.
  Notify(DeviceEvent::kShuttingDown);
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  stoppedSignal_.notify_all();
}

std::optional<Engine::Clock::time_point> Engine::Step() {
  if (inPath_) {
    if (Clock::now() < inPath_->done) return inPath_->done;
    FinishSheet();
    return Clock::now();
  }
  if (!held_.empty()) {
    waitingFor_.reset();   // a held engine waits for an operator, not for a client
    return std::nullopt;
  }
  if (DeliverReadySet()) return Clock::now();
  return StartNextSheet();
}

// Example: a duplex sheet with only its front page is not ready until the next sheet of its set or
// the set's end flushes it; then it prints as it is.
bool Engine::SheetReady(const SheetJob& sheet) const {
  const bool complete = (!PrintsFront(sheet.order.plexity) || sheet.front) &&
                        (!PrintsBack(sheet.order.plexity) || sheet.back);
  return complete || sheet.flushed;
}

Tray* Engine::ChooseTray(SheetJob& sheet) {
  for (const int wanted : sheet.order.inputTrays) {
    for (Tray& tray : trays_) {
      // The first tray that exists is taken even when it is empty, and the engine then holds for
      // it rather than trying the next preference. With the default trays, the wish {7, 2} gives
      // tray 2.
      if (tray.id == wanted) return &tray;
    }
  }
  // Tray ids that match nothing fail the sheet; its media name is not tried as a substitute.
  if (!sheet.order.inputTrays.empty()) return nullptr;
  for (Tray& tray : trays_) {
    if (sheet.order.mediaName.empty() || tray.media.getName() == sheet.order.mediaName) return &tray;
  }
  return nullptr;
}

std::optional<Engine::Clock::time_point> Engine::StartNextSheet() {
  if (queue_.empty()) {
    if (busy_) {
      busy_ = false;
      Notify(DeviceEvent::kIdle);
    }
    return std::nullopt;
  }
  SheetJob& sheet = sheets_.at(queue_.front());
  SetJob& set = sets_.at(sheet.set);
  if (!SheetReady(sheet)) {
    // Its pages are still coming, and every set behind it waits: a client
    // silent for longer than the stall limit loses its set.
    if (initial_.stallLimit.count() <= 0) return std::nullopt;
    if (!waitingFor_ || waitingFor_->sheet != sheet.id) waitingFor_ = WaitingFor{sheet.id, Clock::now()};
    const auto until = std::max(set.heard, waitingFor_->since) + initial_.stallLimit;
    if (Clock::now() < until) return until;
    StallSet(set);
    return Clock::now();
  }
  if (set.unknownOutput) {
    std::string outputs;
    for (const OutputBin& bin : outputs_) outputs += (outputs.empty() ? "" : ", ") + bin.name;
    FailSheet(sheet, FAILEDRESULT_NOT_SEPARATED,
              "its set's output \"" + set.order.output + "\" does not exist (the outputs: " + outputs + ")");
    return Clock::now();
  }
  Tray* tray = ChooseTray(sheet);
  if (tray == nullptr) {
    std::string media;
    for (const Tray& t : trays_) media += (media.empty() ? "" : ", ") + std::string("tray ") + std::to_string(t.id) + " " + MediaInfo(t.media).getName();
    FailSheet(sheet, FAILEDRESULT_NOT_SEPARATED,
              (sheet.order.inputTrays.empty() ? "no tray holds media \"" + sheet.order.mediaName + "\""
                                              : std::string("none of its input trays exists")) +
                  " (the trays: " + media + ")");
    return Clock::now();
  }
  lastTray_ = static_cast<int>(tray - trays_.data());
  if (tray->sheets <= 0) {
    Hold(ContradictionKind::kTrayEmpty, lastTray_);
    return Clock::now();
  }
  if (sheet.order.punched && initial_.punchWasteCapacity > 0 && punchWaste_ >= initial_.punchWasteCapacity) {
    Hold(ContradictionKind::kWasteFull, 0);
    return Clock::now();
  }
  if (!busy_) {
    busy_ = true;
    Notify(DeviceEvent::kPrinting);
  }
  --tray->sheets;
  const int pages = PrintsBack(sheet.order.plexity) && PrintsFront(sheet.order.plexity) ? 2 : 1;
  const auto pageTime = std::chrono::microseconds(60'000'000 / std::max(1, initial_.pagesPerMinute));
  inPath_ = InPath{sheet.id, Clock::now() + pages * pageTime};
  queue_.pop_front();
  return inPath_->done;
}

CompleteResult Engine::Consumables(const SheetJob& sheet, SetJob& set) {
  std::map<ConsumableType, int> amounts;
  // With toner saving a front side uses 12 + 11 + 10 + 20 = 53 units instead of 106. The halving
  // is an integer division per channel, so an odd amount in the tables would be rounded down.
  const int divisor = sheet.tonerSaving ? 2 : 1;
  if (PrintsFront(sheet.order.plexity)) {
    for (const Ink& ink : kFrontInk) amounts[ink.type] += ink.amount / divisor;
  }
  if (PrintsBack(sheet.order.plexity)) {
    for (const Ink& ink : kBackInk) amounts[ink.type] += ink.amount / divisor;
  }
  // Also adds to the set's running total, so this must be called once per printed sheet.
  for (const auto& [type, amount] : amounts) set.consumed[type] += amount;
  return CompleteResult(ToList(amounts));
}

void Engine::FinishSheet() {
  const std::uint64_t id = inPath_->sheet;
  inPath_.reset();
  const auto found = sheets_.find(id);
  if (found == sheets_.end()) return;   // dropped with its owner while in the paper path
  SheetJob sheet = std::move(found->second);
  sheets_.erase(found);
  SetJob& set = sets_.at(sheet.set);
  ++printedTotal_;
  ++totals_.sheetsPrinted;
  if (sheet.order.punched) ++punchWaste_;
  ++set.printed;
  printedLast_.push_front(SheetView{SetName(set.id), sheet.index, false});
  if (printedLast_.size() > kPrintedShown) printedLast_.pop_back();
  const CompleteResult result = Consumables(sheet, set);
  log_->Write(Log::kJobs, "printed sheet " + std::to_string(sheet.index) + " of " + SetName(set.id) + " (" +
                             korvel_tools::Count(printedTotal_, "sheet", "sheets") + " in all)");
  const void* owner = set.order.owner;
  if (sheet.order.printed && !sheet.order.printed(result)) DropOwnerNow(owner);

  // Contradictions due after this many sheets.
  for (auto it = schedule_.begin(); it != schedule_.end();) {
    if (printedTotal_ >= it->afterSheets) {
      const ContradictionKind kind = it->kind;
      it = schedule_.erase(it);
      RaiseNow(kind);
    } else {
      ++it;
    }
  }
}

bool Engine::DeliverReadySet() {
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    SetJob& set = it->second;
    if (!set.closed || set.printed + set.failedSheets < set.opened) continue;
    const void* owner = set.order.owner;
    if (set.failedSheets > 0 || set.unknownOutput) {
      log_->Write(Log::kJobs, SetName(set.id) + " failed: " + std::to_string(set.failedSheets) + " of its " +
                                 korvel_tools::Count(set.opened, "sheet", "sheets") + " could not be printed");
      ++totals_.setsFailed;
      Finished(set, "failed");
      SetJob done = std::move(set);
      sets_.erase(it);
      bool alive = !done.order.failed || done.order.failed(done.firstFailure);
      for (auto& failed : done.extraFailed) alive = failed(done.firstFailure) && alive;
      if (!alive) DropOwnerNow(owner);
      return true;
    }
    const auto bin = std::find_if(outputs_.begin(), outputs_.end(),
                                  [&](const OutputBin& b) { return b.name == set.order.output; });
    lastOutput_ = static_cast<int>(bin - outputs_.begin());
    // A set that does not fit waits until the output is emptied; one larger
    // than the whole output goes into an empty one all the same.
    if (bin->sheets > 0 && bin->sheets + set.printed > bin->capacity) {
      Hold(ContradictionKind::kOutputFull, lastOutput_);
      return true;
    }
    bin->sheets += set.printed;
    std::ostringstream finishing;
    if (set.order.staple != STAPLEPOSTITION_NONE) finishing << ", stapled " << set.order.staple;
    if (set.order.folding) finishing << ", folded " << *set.order.folding;
    log_->Write(Log::kJobs, "delivered " + SetName(set.id) + " to " + bin->name + ": " +
                               korvel_tools::Count(set.printed, "sheet", "sheets") + finishing.str());
    ++totals_.setsDelivered;
    Finished(set, "delivered");
    SetJob done = std::move(set);
    sets_.erase(it);
    const CompleteResult result(ToList(done.consumed));
    bool alive = !done.order.delivered || done.order.delivered(result);
    for (auto& delivered : done.extraDelivered) alive = delivered(result) && alive;
    Notify(DeviceEvent::kSetDelivered);
    if (!alive) DropOwnerNow(owner);
    return true;
  }
  return false;
}

void Engine::FailSheet(SheetJob& sheet, FailedResult reason, const std::string& why) {
  log_->Write(Log::kErrors, "cannot print sheet " + std::to_string(sheet.index) + " of " + SetName(sheet.set) + ": " +
                               why);
  ++totals_.sheetsFailed;
  const auto set = sets_.find(sheet.set);
  const void* owner = nullptr;
  if (set != sets_.end()) {
    if (set->second.failedSheets++ == 0) set->second.firstFailure = reason;
    owner = set->second.order.owner;
  }
  const bool alive = !sheet.order.failed || sheet.order.failed(reason);
  const std::uint64_t id = sheet.id;
  if (!queue_.empty() && queue_.front() == id) {
    queue_.pop_front();
    sheets_.erase(id);   // `sheet` is gone from here on
  }
  if (!alive && owner) DropOwnerNow(owner);
}

void Engine::DropOwnerNow(const void* owner) {
  if (owner == nullptr) return;
  int sheets = 0, sets = 0;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (sets_.at(sheets_.at(*it).set).order.owner == owner) {
      sheets_.erase(*it);
      it = queue_.erase(it);
      ++sheets;
    } else {
      ++it;
    }
  }
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (it->second.order.owner == owner) {
      Finished(it->second, "dropped");
      it = sets_.erase(it);
      ++sets;
    } else {
      ++it;
    }
  }
  // A sheet of that owner still in the paper path finishes and is discarded.
  if (inPath_ && sheets_.count(inPath_->sheet) && !sets_.count(sheets_.at(inPath_->sheet).set)) {
    sheets_.erase(inPath_->sheet);
  }
  if (sets > 0 || sheets > 0) {
    log_->Write(Log::kJobs, "a client is gone: dropped " + korvel_tools::Count(sets, "set", "sets") + " and " +
                               korvel_tools::Count(sheets, "queued sheet", "queued sheets"));
  }
}

void Engine::Heard(std::uint64_t set) {
  const auto found = sets_.find(set);
  if (found != sets_.end()) found->second.heard = Clock::now();
}

void Engine::Finished(const SetJob& set, const char* outcome) {
  FinishedSet done;
  done.view.id = set.id;
  done.view.name = SetName(set.id);
  done.view.client = set.order.client;
  done.view.job = set.order.job;
  done.view.output = set.order.output;
  done.view.opened = set.opened;
  done.view.printed = set.printed;
  done.view.failed = set.failedSheets;
  done.view.closed = set.closed;
  done.view.outcome = outcome;
  done.at = Clock::now();
  finished_.push_front(std::move(done));
  if (finished_.size() > kFinishedShown) finished_.pop_back();
}

void Engine::StallSet(SetJob& set) {
  const std::uint64_t id = set.id;
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - set.heard).count();
  log_->Write(Log::kErrors, SetName(id) + " sent nothing for " + std::to_string(silent) +
                               " s while its sheet was next in the paper path (--stall-limit " +
                               std::to_string(initial_.stallLimit.count()) + " ms): it fails, and the engine "
                               "goes on with the other sets");
  // Its queued sheets fail first (each sheet's monitor is told), then the set.
  std::vector<std::uint64_t> mine;
  for (const std::uint64_t sheet : queue_) {
    if (sheets_.at(sheet).set == id) mine.push_back(sheet);
  }
  const void* owner = set.order.owner;
  bool alive = true;
  for (const std::uint64_t sheet : mine) {
    SheetJob job = std::move(sheets_.at(sheet));
    sheets_.erase(sheet);
    queue_.erase(std::find(queue_.begin(), queue_.end(), sheet));
    ++set.failedSheets;
    ++totals_.sheetsFailed;
    if (job.order.failed && !job.order.failed(FAILEDRESULT_NOT_SEPARATED)) alive = false;
  }
  if (set.firstFailure == FAILEDRESULT_UNSPECIFIED) set.firstFailure = FAILEDRESULT_NOT_SEPARATED;
  ++totals_.setsFailed;
  ++totals_.setsStalled;
  Finished(set, "stalled");
  SetJob done = std::move(set);
  sets_.erase(id);
  if (done.order.failed && !done.order.failed(done.firstFailure)) alive = false;
  for (auto& failed : done.extraFailed) alive = failed(done.firstFailure) && alive;
  if (!alive) DropOwnerNow(owner);
}

void Engine::Notify(DeviceEvent event) {
  // lock() keeps the observer alive during the call; if it is gone, the event is dropped. The
  // reference is weak because PrintDevice owns the engine, and a strong one back would keep both
  // alive forever.
  if (const auto observer = observer_.lock()) observer->OnEvent(event);
}

std::string Engine::SetName(std::uint64_t id) const {
  const auto found = sets_.find(id);
  if (found != sets_.end() && !found->second.name.empty()) return found->second.name;
  return "set " + std::to_string(id);
}

}  // namespace printd
