/// @file
/// Call deadlines: how long a call over a connection may wait for its reply.
///
/// By default a call waits until its reply comes or its connection is lost,
/// however long that takes. A deadline bounds the wait: when it passes, the
/// blocked Send throws DeadlineError (errors.h), which names the peer and the
/// call. The call is then abandoned: its reply, should it still come, is
/// dropped, nothing is kept for it, and the connection stays open for other
/// calls. The peer may still be serving the request; whatever it does, its
/// answer goes nowhere.
///
/// Where the deadline comes from, for a call on the calling thread:
///   1. the innermost CallDeadline scope of that thread, if any;
///   2. else SocketSettings::callDeadline (settings.h), as it was when the
///      connection was made; zero means none.
/// A call made while another call of the same thread waits (a callback that
/// this thread serves during its own call calls out again) never waits past
/// the outer call's deadline.
///
/// Deadlines apply to connections over sockets. A call through an in-process
/// connection runs synchronously on the calling thread and has none.
///
/// A thread that serves a callback of its own call when the deadline passes
/// finishes that callback first (user code is never interrupted), then throws.
///
/// A caller past its deadline takes no more work while it waits: requests of
/// its call chain that its peer sent meanwhile and that are still queued for
/// it get error replies, however many the peer sends.
///
/// DeadlinesMissed() counts the calls of the calling thread that gave up at
/// their deadline, also those whose DeadlineError was caught on the way (a
/// proxy's destructor, which releases the remote object, swallows it): a
/// program that must know whether a peer missed one compares it before and
/// after.
#ifndef VEMRA_PROGLIBS_CONDUIT_DEADLINE_H
#define VEMRA_PROGLIBS_CONDUIT_DEADLINE_H

#include <vemra/proglibs/conduit/export.h>

#include <chrono>
#include <cstdint>

namespace vemra::proglibs::conduit {

/// Sets the deadline of the calls that the constructing thread makes while the
/// object lives: each may wait at most `timeout` for its reply. A `timeout` of
/// zero means no deadline, also where the settings give one. Scopes nest; the
/// previous one is back when this one ends. Not to be handed between threads.
class CONDUIT_API CallDeadline {
 public:
  /// Opens the scope: calls of this thread wait at most `timeout` (zero: no limit).
  explicit CallDeadline(std::chrono::milliseconds timeout);
  /// Closes the scope; the previous deadline of the thread applies again.
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  long long previous_;
};

/// The number of calls of the calling thread that gave up at their deadline so far.
CONDUIT_API std::uint64_t DeadlinesMissed();

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_DEADLINE_H
