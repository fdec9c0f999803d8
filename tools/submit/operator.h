// Who decides what to do about a runtime contradiction: the operator at the
// terminal, or --auto-recover, which always sends the fitting action.
#ifndef KORVEL_TOOLS_SUBMIT_OPERATOR_H
#define KORVEL_TOOLS_SUBMIT_OPERATOR_H

#include "submit/progress_display.h"

#include <vemra/iface/korvel/korvel.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace submit {

namespace korvel = vemra::iface::Korvel;

class Operator {
 public:
  virtual ~Operator() = default;
  // The recondition action to send once `todo` is done (`todo` says what,
  // in the operator's words: "refill tray 1"; `fitting` is the action), or
  // nullopt to give the job up. A person may take their time, and "not
  // yet" is an answer that asks again; the answer is nullopt once
  // `keepAsking` says no (time limit, lost connection, resolved by someone
  // else). `why` tells, on nullopt, what happened.
  virtual std::optional<korvel::ReconditionActionType> Decide(const std::string& todo,
                                                              korvel::ReconditionActionType fitting,
                                                              const std::function<bool()>& keepAsking,
                                                              std::string& why) = 0;
};

// Sends the fitting action at once.
std::unique_ptr<Operator> MakeAutoRecover();

// Asks on `prompt` and reads the answer from the file descriptor `input`
// (standard input), without blocking beyond a tenth of a second at a time:
//   y, yes or nothing   done: the fitting action is sent
//   n, no               not yet: asked again
//   q, quit             the job is given up (the engine stays held for
//                       another client to recover)
// An input that is no terminal (a pipe, a file) is read all the same, so
// that a script can answer; when it ends, the reason says that nobody can
// answer and that --auto-recover answers for the operator.
std::unique_ptr<Operator> MakeTerminalOperator(int input, std::ostream& prompt, ProgressDisplay& display);

}  // namespace submit

#endif  // KORVEL_TOOLS_SUBMIT_OPERATOR_H
