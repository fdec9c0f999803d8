// The engine's runtime contradictions: holding the engine, raising one on
// demand or on schedule, and resolving them with recondition actions.
#include "printd/engine.h"

#include "common/recovery.h"

namespace printd {

using namespace vemra::iface::Korvel;

void Engine::Hold(ContradictionKind kind, int target) {
  for (const Held& held : held_) {
    if (held.kind == kind && held.target == target) return;
  }
  RuntimeContradiction report;
  switch (kind) {
    case ContradictionKind::kTrayEmpty: {
      const Tray& tray = trays_.at(static_cast<std::size_t>(target));
      report.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY);
      report.setTrayId(tray.id);
      report.setMedia(tray.media);
      break;
    }
    case ContradictionKind::kOutputFull:
      report.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL);
      report.setOutputLocation(outputs_.at(static_cast<std::size_t>(target)).name);
      break;
    case ContradictionKind::kWasteFull:
      report.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL);
      report.setContainer(WASTECONTAINER_PUNCHER_Q7_PUNCHER);
      break;
  }
  log_->Write(Log::kJobs, "HOLD: " + korvel_tools::Describe(report) + "; waiting for someone to " +
                             korvel_tools::ToDo(report));
  ++totals_.holds[kind];
  const bool first = held_.empty();
  held_.push_back(Held{kind, target, report});
  if (first) Notify(DeviceEvent::kHeld);
  RuntimeContradictionList all;
  for (const Held& held : held_) all.push_back(held.report);
  if (const auto observer = observer_.lock()) observer->OnContradictions(all);
}

void Engine::RaiseNow(ContradictionKind kind) {
  log_->Write(Log::kJobs, std::string("simulating ") + ContradictionKindName(kind));
  switch (kind) {
    case ContradictionKind::kTrayEmpty: {
      if (trays_.empty()) return;
      // A negative lastTray_ falls back to the first tray. Emptying the tray before the hold keeps
      // its count in line with the report.
      const int index = lastTray_ >= 0 ? lastTray_ : 0;
      trays_[static_cast<std::size_t>(index)].sheets = 0;
      Hold(kind, index);
      break;
    }
    case ContradictionKind::kOutputFull: {
      if (outputs_.empty()) return;
      const int index = lastOutput_ >= 0 ? lastOutput_ : 0;
      OutputBin& bin = outputs_[static_cast<std::size_t>(index)];
      bin.sheets = bin.capacity;
      Hold(kind, index);
      break;
    }
    case ContradictionKind::kWasteFull:
      punchWaste_ = initial_.punchWasteCapacity;
      // The waste hold has no index to give; the constant 0 lets Hold recognise a repeat.
      Hold(kind, 0);
      break;
  }
}

void Engine::ResolveWith(ReconditionActionType action) {
  if (held_.empty()) {
    log_->Write(Log::kJobs, "recondition action " + korvel_tools::ValueName(action) +
                                " arrived, but nothing holds the engine");
    return;
  }
  ReconditionActionList done;
  bool refilled = false;
  for (auto it = held_.begin(); it != held_.end();) {
    RuntimeContradiction report = it->report;
    if (korvel_tools::FittingAction(report.getRuntimeContradiction()) != action) {
      ++it;
      continue;
    }
    ReconditionAction taken;
    taken.setReconditionAction(action);
    switch (it->kind) {
      case ContradictionKind::kTrayEmpty: {
        Tray& tray = trays_.at(static_cast<std::size_t>(it->target));
        tray.sheets = tray.capacity;
        refilled = true;
        break;
      }
      case ContradictionKind::kOutputFull: {
        OutputBin& bin = outputs_.at(static_cast<std::size_t>(it->target));
        taken.setSheetsToRemoveFromLocations({SheetsToRemoveFromLocation(bin.name, std::nullopt, bin.sheets)});
        bin.sheets = 0;
        break;
      }
      case ContradictionKind::kWasteFull:
        punchWaste_ = 0;
        break;
    }
    log_->Write(Log::kJobs, "resolved: " + korvel_tools::Describe(report) + " by " + korvel_tools::ValueName(action));
    done.push_back(taken);
    it = held_.erase(it);
  }
  const auto observer = observer_.lock();
  if (done.empty()) {
    log_->Write(Log::kJobs, "recondition action " + korvel_tools::ValueName(action) +
                                " resolves none of the held contradictions");
    RuntimeContradictionList all;
    for (const Held& held : held_) all.push_back(held.report);
    if (observer) observer->OnContradictions(all);
    return;
  }
  if (observer) observer->OnReconditioned(done);
  if (refilled) Notify(DeviceEvent::kMediaChanged);
  if (held_.empty()) Notify(DeviceEvent::kResumed);
}

}  // namespace printd
