// Which recondition action resolves which runtime contradiction, and both
// in the words a press operator uses.
//
// The simulator holds its engine until a client sends the fitting action
// with IPrintDevice::notifyReconditionAction; the client's --auto-recover
// sends exactly this action. The interface offers four actions; the
// simulator reads them as the operator's confirmation of what was done:
//
//   tray empty                RESOLVE_SIZE_DETECTION_MISMATCH  tray refilled, media detected again
//   output full               REMOVE_SHEETS                    sheets taken from the output
//   waste container full      REMOVE_SHEETS                    the container emptied
//   anything else             SWITCH_ON_ACCESSORY              the unit is back on line
//
// Texts name the interface's value in brackets, without its type's prefix,
// so that a reader can find it in a capture or the interface description:
// "tray 1 is empty (TRAY_EMPTY)", "refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH)".
#ifndef KORVEL_TOOLS_COMMON_RECOVERY_H
#define KORVEL_TOOLS_COMMON_RECOVERY_H

#include <vemra/iface/korvel/korvel.h>

#include <string>

namespace korvel_tools {

namespace korvel = vemra::iface::Korvel;

korvel::ReconditionActionType FittingAction(korvel::RuntimeContradictionType type);

// "tray 2 is empty (TRAY_EMPTY; it takes heavy, 160 g/m2, 210 x 297 mm)".
std::string Describe(korvel::RuntimeContradiction contradiction);
// What was done, as reported back: "sheets removed: 250 from stacker (REMOVE_SHEETS)".
std::string Describe(korvel::ReconditionAction action);
// What the operator is to do about `contradiction`, with the action that
// says it is done: "refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH)".
std::string ToDo(korvel::RuntimeContradiction contradiction);
// The same task for the operator at a terminal, in the operator's words
// alone: "refill tray 1", "empty the punch waste container". The
// interface's value is no task of theirs (a refill is confirmed with
// RESOLVE_SIZE_DETECTION_MISMATCH, an emptied container with REMOVE_SHEETS),
// so it is named only where the program tells the printer: Done().
std::string Task(korvel::RuntimeContradiction contradiction);
// The task as done, with the action that tells the printer so:
// "tray 1 refilled; telling the printer (recondition action RESOLVE_SIZE_DETECTION_MISMATCH)".
std::string Done(korvel::RuntimeContradiction contradiction);
// An action alone: "refill a tray (RESOLVE_SIZE_DETECTION_MISMATCH)".
std::string Describe(korvel::ReconditionActionType action);

// The value's name without its type's prefix: "RESOLVE_SIZE_DETECTION_MISMATCH".
std::string ValueName(korvel::ReconditionActionType action);
std::string ValueName(korvel::RuntimeContradictionType type);
std::string ValueName(korvel::FailedResult result);

// "1 sheet", "2 sheets": `count` with `singular`, or `plural` when count != 1.
std::string Count(long long count, const std::string& singular, const std::string& plural);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_RECOVERY_H
