#include "call_deadline.h"

#include <vemra/proglibs/conduit/deadline.h>

#include <algorithm>

namespace vemra::proglibs::conduit {
namespace {

constexpr long long kNoScope = -1;

// The innermost CallDeadline of this thread, in milliseconds (0: none), or kNoScope.
thread_local long long scopedTimeout = kNoScope;
// The deadline of the call this thread waits in, if it has one.
thread_local std::optional<std::chrono::steady_clock::time_point> outerDeadline;
// Calls of this thread that gave up at their deadline.
thread_local std::uint64_t missed = 0;

}  // namespace

std::uint64_t DeadlinesMissed() { return missed; }

CallDeadline::CallDeadline(std::chrono::milliseconds timeout) : previous_(scopedTimeout) {
  scopedTimeout = std::max<long long>(timeout.count(), 0);
}

CallDeadline::~CallDeadline() { scopedTimeout = previous_; }

namespace detail {

std::optional<std::chrono::steady_clock::time_point> DeadlineOfNewCall(std::chrono::milliseconds connectionDefault) {
  const long long timeout = scopedTimeout != kNoScope ? scopedTimeout : connectionDefault.count();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  if (outerDeadline && (!deadline || *outerDeadline < *deadline)) deadline = outerDeadline;
  return deadline;
}

WaitingWithin::WaitingWithin(std::optional<std::chrono::steady_clock::time_point> deadline)
    : previous_(outerDeadline) {
  if (deadline && (!outerDeadline || *deadline < *outerDeadline)) outerDeadline = deadline;
}

WaitingWithin::~WaitingWithin() { outerDeadline = previous_; }

void CountMissedDeadline() { ++missed; }

std::optional<std::chrono::steady_clock::time_point> OuterDeadline() { return outerDeadline; }

}  // namespace detail
}  // namespace vemra::proglibs::conduit
