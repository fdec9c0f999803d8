/*
 * Turns a client's calls into engine orders that carry their progress monitors along as callbacks.
 * openSet gets an id from the engine and wraps it in a SimSet; openSheet does the same under that
 * set's id and returns a SimSheet, whose pages are added under the sheet's id. The objects share
 * one engine and one log, and keep little state of their own beyond ids and names for the log.
 * Calls that have no engine order behind them are logged, and their monitor, if there is one, is
 * answered through the engine's queue.
 */
#include "printd/job_objects.h"

#include "common/peer.h"

namespace printd {

using namespace vemra::iface::Korvel;
using korvel_tools::Name;

namespace {

// The monitor's callbacks for an order: each reports on the engine thread and
// tells whether the monitor's side is still there.
std::function<bool(const CompleteResult&)> Completed(const std::shared_ptr<Log>& log,
                                                     const std::shared_ptr<IProgressMonitor>& monitor, bool set) {
  // Without a monitor the result is an empty function, not one that does nothing. Whoever calls it
  // has to test it first, as Acknowledge does.
  if (!monitor) return nullptr;
  // The captures are copies of the shared pointers, so the log and the monitor live as long as the
  // engine keeps the callback, even after the client's call has returned.
  return [log, monitor, set](const CompleteResult& result) {
    const char* method = set ? "reportComplete2" : "reportComplete1";
    return CallBack(*log, monitor, method, {{"completeResult", ToString(result)}}, [&](IProgressMonitor& m) {
      if (set) {
        m.reportComplete2(result);
      } else {
        m.reportComplete1(result);
      }
    });
  };
}

std::function<bool(FailedResult)> Failed(const std::shared_ptr<Log>& log,
                                         const std::shared_ptr<IProgressMonitor>& monitor) {
  // The same rule as in Completed: no monitor gives an empty function.
  if (!monitor) return nullptr;
  return [log, monitor](FailedResult reason) {
    return CallBack(*log, monitor, "reportFailed", {{"failedResult", ToString(reason)}},
                    [&](IProgressMonitor& m) { m.reportFailed(reason); });
  };
}

}  // namespace

// ---- SimPrinter

SimPrinter::SimPrinter(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, const void* owner, int number)
    : engine_(std::move(engine)), log_(std::move(log)), owner_(owner), name_("Printer[" + std::to_string(number) + "]") {}

std::shared_ptr<ISet> SimPrinter::openSet(std::shared_ptr<IProgressMonitor> progressMonitor,
                                          const SetAttributes& setAttributes) {
  LogCall(*log_, name_, "openSet",
          {{"progressMonitor", Name(progressMonitor)}, {"setAttributes", ToString(setAttributes)}});
  SetAttributes attributes = setAttributes;   // the getters are not const
  SetOrder order;
  order.output = attributes.getOutputLocation();
  order.staple = attributes.getStaplePosition();
  // Folding is copied only when the client set it; otherwise the order keeps its own default.
  if (attributes.hasFolding()) order.folding = attributes.getFolding();
  // The owner is passed on as a plain pointer that marks whose work this is; nothing here reads
  // through it.
  order.owner = owner_;
  // Both callbacks take their own copy of the monitor, so they must be built before the last line
  // moves progressMonitor into the SimSet.
  order.delivered = Completed(log_, progressMonitor, true);
  order.failed = Failed(log_, progressMonitor);
  const std::uint64_t id = engine_->OpenSet(std::move(order));
  // The set size appears in this log line only; it is not part of the order, so the engine does
  // not learn from here how many sheets to expect.
  log_->Write(Log::kJobs, name_ + " opened set " + std::to_string(id) +
                              (attributes.hasSetSize() ? " of " + std::to_string(attributes.getSetSize()) + " sheets"
                                                       : std::string()));
  // The set keeps the monitor so that delimitSet can tell whether it is given the same one again.
  return std::make_shared<SimSet>(engine_, log_, id, std::move(progressMonitor));
}

// Shared path of the six printer operations: log the call, then queue an empty result for the
// monitor. The answer goes through Post so that it comes from the engine thread and not from
// inside the client's own call. With a null monitor the call is logged and nothing is queued.
void SimPrinter::Acknowledge(const char* operation, const std::shared_ptr<IProgressMonitor>& monitor,
                             const Arguments& arguments) {
  LogCall(*log_, name_, operation, arguments);
  const auto done = Completed(log_, monitor, false);
  if (done) engine_->Post([done] { done(CompleteResult()); });
}

void SimPrinter::printerOperation1(std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation1", progressMonitor, {{"progressMonitor", Name(progressMonitor)}});
}

void SimPrinter::printerOperation2(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag) {
  Acknowledge("printerOperation2", progressMonitor,
              {{"progressMonitor", Name(progressMonitor)}, {"flag", ToString(flag)}});
}

void SimPrinter::printerOperation3(std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation3", progressMonitor, {{"progressMonitor", Name(progressMonitor)}});
}

void SimPrinter::printerOperation4(const std::string& text, std::shared_ptr<IProgressMonitor> progressMonitor) {
  Acknowledge("printerOperation4", progressMonitor, {{"text", text}, {"progressMonitor", Name(progressMonitor)}});
}

void SimPrinter::printerOperation5(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag,
                                   PauseReason pauseReason) {
  // The flag and the pause reason go to the log only; this does not pause the engine.
  Acknowledge("printerOperation5", progressMonitor,
              {{"progressMonitor", Name(progressMonitor)}, {"flag", ToString(flag)},
               {"pauseReason", ToString(pauseReason)}});
}

void SimPrinter::printerOperation6(std::shared_ptr<IProgressMonitor> progressMonitor, PauseReason pauseReason) {
  Acknowledge("printerOperation6", progressMonitor,
              {{"progressMonitor", Name(progressMonitor)}, {"pauseReason", ToString(pauseReason)}});
}

void SimPrinter::printerCommand1() { LogCall(*log_, name_, "printerCommand1"); }
void SimPrinter::printerCommand2() { LogCall(*log_, name_, "printerCommand2"); }
void SimPrinter::printerCommand3() { LogCall(*log_, name_, "printerCommand3"); }
void SimPrinter::printerCommand4() { LogCall(*log_, name_, "printerCommand4"); }

// ---- SimSet

SimSet::SimSet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::uint64_t id,
               std::shared_ptr<IProgressMonitor> setMonitor)
    : engine_(std::move(engine)),
      log_(std::move(log)),
      id_(id),
      name_("Set[" + std::to_string(id) + "]"),
      setMonitor_(std::move(setMonitor)) {}

void SimSet::updateAttributes(const SetAttributes& setAttributes) {
  LogCall(*log_, name_, "updateAttributes", {{"setAttributes", ToString(setAttributes)}});
  SetAttributes attributes = setAttributes;
  // Of all the attributes, only the output location reaches the engine. A changed staple position
  // or folding is logged but leaves the order from openSet as it was.
  engine_->UpdateSetOutput(id_, attributes.getOutputLocation());
}

void SimSet::setOperation1(const std::string& text, std::shared_ptr<IProgressMonitor> progressMonitor) {
  LogCall(*log_, name_, "setOperation1", {{"text", text}, {"progressMonitor", Name(progressMonitor)}});
  // The lambda holds a copy of the callback, since done itself is gone by the time the engine
  // thread runs it.
  if (const auto done = Completed(log_, progressMonitor, false)) engine_->Post([done] { done(CompleteResult()); });
}

std::shared_ptr<ISheet> SimSet::openSheet(std::shared_ptr<IProgressMonitor> progressMonitor,
                                          const SheetAttributes& sheetAttributes,
                                          const MediaAttributes& mediaAttributes) {
  LogCall(*log_, name_, "openSheet",
          {{"progressMonitor", Name(progressMonitor)},
           {"sheetAttributes", ToString(sheetAttributes)},
           {"mediaAttributes", ToString(mediaAttributes)}});
  SheetAttributes sheet = sheetAttributes;
  MediaAttributes media = mediaAttributes;
  SheetOrder order;
  order.mediaName = media.getMediaName();
  order.inputTrays = sheet.getInputTrays();
  order.plexity = sheet.getPlexity();
  // The engine is told whether the sheet is punched, not how many holes: every count other than
  // PUNCH_NONE becomes true.
  order.punched = sheet.getPunchCount() != PUNCH_NONE;
  order.printed = Completed(log_, progressMonitor, false);
  order.failed = Failed(log_, progressMonitor);
  const std::uint64_t id = engine_->AddSheet(id_, std::move(order));
  // The atomic increment gives each sheet of the set its own number, even if calls overlap. It
  // serves the name only: the second sheet of set 7 is logged as "Sheet[7.2]", while the engine
  // knows it by the id from AddSheet.
  const int number = ++sheets_;
  return std::make_shared<SimSheet>(engine_, log_, id,
                                    "Sheet[" + std::to_string(id_) + "." + std::to_string(number) + "]");
}

void SimSet::delimitSet(std::shared_ptr<IProgressMonitor> progressMonitor, SetDelimiter setDelimiter,
                        StackEject stackEject) {
  LogCall(*log_, name_, "delimitSet",
          {{"progressMonitor", Name(progressMonitor)},
           {"setDelimiter", ToString(setDelimiter)},
           {"stackEject", ToString(stackEject)}});
  // The set's own monitor hears of the delivery anyway; another monitor given
  // here hears of it too.
  const bool sameMonitor = progressMonitor == setMonitor_;
  // Passing nullptr for the set's own monitor keeps it from hearing of one delivery twice. A null
  // monitor needs no case of its own, as Completed and Failed turn it into empty functions. The
  // delimiter and the stack eject are logged above and not passed on.
  engine_->CloseSet(id_, sameMonitor ? nullptr : Completed(log_, progressMonitor, true),
                    sameMonitor ? nullptr : Failed(log_, progressMonitor));
}

void SimSet::setOperation2(std::shared_ptr<IProgressMonitor> progressMonitor, bool flag) {
  LogCall(*log_, name_, "setOperation2", {{"progressMonitor", Name(progressMonitor)}, {"flag", ToString(flag)}});
  if (const auto done = Completed(log_, progressMonitor, false)) engine_->Post([done] { done(CompleteResult()); });
}

// ---- SimSheet

SimSheet::SimSheet(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::uint64_t id, std::string name)
    : engine_(std::move(engine)), log_(std::move(log)), id_(id), name_(std::move(name)) {}

void SimSheet::submitPage1(const PageAttributes& pageAttributes) {
  LogCall(*log_, name_, "submitPage1", {{"pageAttributes", ToString(pageAttributes)}});
  // Toner saving is the one page attribute the engine gets. The temporary copy is there because
  // the getter cannot be called on a const object.
  engine_->AddPage(id_, Side::kFront, PageAttributes(pageAttributes).getTonerSaving());
}

void SimSheet::submitPage2(const PageAttributes& pageAttributes) {
  LogCall(*log_, name_, "submitPage2", {{"pageAttributes", ToString(pageAttributes)}});
  engine_->AddPage(id_, Side::kBack, PageAttributes(pageAttributes).getTonerSaving());
}

// Logged only; the engine is not involved.
void SimSheet::sheetCommand(bool flag) { LogCall(*log_, name_, "sheetCommand", {{"flag", ToString(flag)}}); }

}  // namespace printd
