// How the runtime finds a call's deadline (deadline.h) and keeps a nested
// call within the deadline of the call that waits around it.
//
// Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_CALL_DEADLINE_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_CALL_DEADLINE_H

#include <chrono>
#include <optional>

namespace vemra::proglibs::conduit::detail {

// The deadline of a call that starts now on the calling thread, given the
// connection's setting (zero: none).
std::optional<std::chrono::steady_clock::time_point> DeadlineOfNewCall(std::chrono::milliseconds connectionDefault);

// While it lives, calls of the constructing thread never wait past `deadline`.
class WaitingWithin {
 public:
  explicit WaitingWithin(std::optional<std::chrono::steady_clock::time_point> deadline);
  ~WaitingWithin();
  WaitingWithin(const WaitingWithin&) = delete;
  WaitingWithin& operator=(const WaitingWithin&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// A call of the calling thread gave up at its deadline (DeadlinesMissed).
void CountMissedDeadline();

// The deadline of the call the calling thread waits in, if it has one: a
// thread that serves a request of its own chain during that call writes the
// reply without waiting past it.
std::optional<std::chrono::steady_clock::time_point> OuterDeadline();

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_CALL_DEADLINE_H
