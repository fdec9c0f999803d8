/*
 * Picks the action that answers a runtime contradiction and words contradictions and actions as
 * single lines of text. The functions keep no state, and both switches have a default, so a kind
 * without a case still gets an action and a text.
 */
#include "common/recovery.h"

#include <sstream>

namespace korvel_tools {

using namespace vemra::iface::Korvel;

ReconditionActionType FittingAction(RuntimeContradictionType type) {
  switch (type) {
    case RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY:
      return RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH;
    case RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL:
    case RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL:
      return RECONDITIONACTIONTYPE_REMOVE_SHEETS;
    default:
      // A contradiction type newly added to the interface lands here until it gets a case of its
      // own.
      return RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY;
  }
}

std::string Describe(RuntimeContradiction c) {
  std::ostringstream out;
  switch (c.getRuntimeContradiction()) {
    case RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY:
      out << "tray " << c.getOrDefaultTrayId(0) << " is empty";
      break;
    case RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL:
      out << "output " << c.getOrDefaultOutputLocation("?") << " is full";
      break;
    case RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL:
      out << "waste container " << c.getOrDefaultContainer(WASTECONTAINER_WASTE_TONER) << " is full";
      break;
    default:
      out << c.getRuntimeContradiction();
      break;
  }
  // The media is appended for whichever contradiction carries it, not just for an empty tray.
  if (c.hasMedia()) {
    MediaInfo media = c.getMedia();
    out << " (" << (media.getName().empty() ? "unnamed media" : media.getName()) << ", " << media.getWeight()
        << " g/m2, " << media.getWidth() << " x " << media.getLength() << " mm)";
  }
  return out.str();
}

std::string Describe(ReconditionAction action) {
  std::ostringstream out;
  out << action.getReconditionAction();
  if (action.hasSheetsToRemoveFromLocations()) {
    for (SheetsToRemoveFromLocation where : action.getSheetsToRemoveFromLocations()) {
      // The output location wins, then the internal gather station, then "?": 5 sheets with only a
      // station "G1" set read "; 5 sheets from G1".
      out << "; " << where.getOrDefaultNrSheets(0) << " sheets from "
          << where.getOrDefaultOutputLocation(where.getOrDefaultInternalGatherStation("?"));
    }
  }
  return out.str();
}

}  // namespace korvel_tools
