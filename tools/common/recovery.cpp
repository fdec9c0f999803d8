#include "common/recovery.h"

#include <cctype>
#include <sstream>

namespace korvel_tools {

using namespace vemra::iface::Korvel;

namespace {

// "RECONDITIONACTIONTYPE_REMOVE_SHEETS" without "RECONDITIONACTIONTYPE_".
std::string WithoutPrefix(const std::string& text) {
  const auto underscore = text.find('_');
  return underscore == std::string::npos ? text : text.substr(underscore + 1);
}

// "FINISHER_OFFLINE" as "finisher offline".
std::string InWords(const std::string& name) {
  std::string words;
  for (const char c : name) words += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return words;
}

std::string MediaText(MediaInfo media) {
  std::ostringstream out;
  out << (media.getName().empty() ? "unnamed media" : media.getName()) << ", " << media.getWeight() << " g/m2, "
      << media.getWidth() << " x " << media.getLength() << " mm";
  return out.str();
}

std::string WasteName(WasteContainer container) {
  if (container == WASTECONTAINER_PUNCHER_Q7_PUNCHER) return "the punch waste container";
  return "waste container " + InWords(WithoutPrefix(ToString(container)));
}

}  // namespace

std::string ValueName(ReconditionActionType action) { return WithoutPrefix(ToString(action)); }
std::string ValueName(RuntimeContradictionType type) { return WithoutPrefix(ToString(type)); }
std::string ValueName(FailedResult result) { return WithoutPrefix(ToString(result)); }

std::string Count(long long count, const std::string& singular, const std::string& plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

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
  const RuntimeContradictionType type = c.getRuntimeContradiction();
  switch (type) {
    case RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY:
      out << "tray " << c.getOrDefaultTrayId(0) << " is empty";
      break;
    case RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL:
      out << "output " << c.getOrDefaultOutputLocation("?") << " is full";
      break;
    case RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL:
      out << WasteName(c.getOrDefaultContainer(WASTECONTAINER_WASTE_TONER)) << " is full";
      break;
    default:
      out << InWords(ValueName(type));
      if (c.hasTrayId()) out << " at tray " << c.getTrayId();
      if (c.hasOutputLocation()) out << " at output " << c.getOutputLocation();
      if (c.hasFinisher()) out << " at finisher " << c.getFinisher();
      break;
  }
  out << " (" << ValueName(type);
  if (c.hasMedia()) out << "; it takes " << MediaText(c.getMedia());
  out << ")";
  return out.str();
}

std::string ToDo(RuntimeContradiction c) {
  const RuntimeContradictionType type = c.getRuntimeContradiction();
  const std::string action = " (" + ValueName(FittingAction(type)) + ")";
  switch (type) {
    case RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY:
      return "refill tray " + std::to_string(c.getOrDefaultTrayId(0)) + action;
    case RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL:
      return "empty output " + c.getOrDefaultOutputLocation("?") + action;
    case RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL:
      return "empty " + WasteName(c.getOrDefaultContainer(WASTECONTAINER_WASTE_TONER)) + action;
    default:
      return "bring the unit back on line" + action;
  }
}

std::string Task(RuntimeContradiction c) {
  const std::string todo = ToDo(c);
  return todo.substr(0, todo.rfind(" ("));
}

std::string Done(RuntimeContradiction c) {
  const RuntimeContradictionType type = c.getRuntimeContradiction();
  std::string done;
  switch (type) {
    case RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY:
      done = "tray " + std::to_string(c.getOrDefaultTrayId(0)) + " refilled";
      break;
    case RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL:
      done = "output " + c.getOrDefaultOutputLocation("?") + " emptied";
      break;
    case RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL: {
      std::string container = WasteName(c.getOrDefaultContainer(WASTECONTAINER_WASTE_TONER));
      if (container.compare(0, 4, "the ") == 0) container.erase(0, 4);
      done = container + " emptied";
      break;
    }
    default:
      done = "the unit is back on line";
      break;
  }
  return done + "; telling the printer (recondition action " + ValueName(FittingAction(type)) + ")";
}

std::string Describe(ReconditionActionType action) {
  const std::string name = " (" + ValueName(action) + ")";
  switch (action) {
    case RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS:
      return "replace the jammed sheets" + name;
    case RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH:
      return "refill a tray" + name;
    case RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY:
      return "bring the unit back on line" + name;
    case RECONDITIONACTIONTYPE_REMOVE_SHEETS:
      return "remove the sheets" + name;
  }
  return ToString(action);
}

std::string Describe(ReconditionAction action) {
  std::ostringstream out;
  switch (action.getReconditionAction()) {
    case RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS:
      out << "jammed sheets replaced";
      break;
    case RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH:
      out << "tray refilled";
      break;
    case RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY:
      out << "unit back on line";
      break;
    case RECONDITIONACTIONTYPE_REMOVE_SHEETS:
      out << "sheets removed";
      break;
  }
  if (action.hasSheetsToRemoveFromLocations()) {
    const char* separator = ": ";
    for (SheetsToRemoveFromLocation where : action.getSheetsToRemoveFromLocations()) {
      out << separator << where.getOrDefaultNrSheets(0) << " from "
          << where.getOrDefaultOutputLocation(where.getOrDefaultInternalGatherStation("?"));
      separator = ", ";
    }
  }
  out << " (" << ValueName(action.getReconditionAction()) << ")";
  return out.str();
}

}  // namespace korvel_tools
