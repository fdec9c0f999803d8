// Which recondition action resolves which runtime contradiction.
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
#ifndef KORVEL_TOOLS_COMMON_RECOVERY_H
#define KORVEL_TOOLS_COMMON_RECOVERY_H

#include <vemra/iface/korvel/korvel.h>

#include <string>

namespace korvel_tools {

namespace korvel = vemra::iface::Korvel;

korvel::ReconditionActionType FittingAction(korvel::RuntimeContradictionType type);

// One line for a person: "tray 2 is empty (plain, 80 g/m2, 210 x 297 mm)".
std::string Describe(korvel::RuntimeContradiction contradiction);
std::string Describe(korvel::ReconditionAction action);

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_RECOVERY_H
