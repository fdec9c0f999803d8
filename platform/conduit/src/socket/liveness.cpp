#include "socket/liveness.h"

#include "socket/link.h"
#include "socket/report.h"
#include "thread_annotations.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

using Clock = std::chrono::steady_clock;

// One watched connection. `seen` and `silentLooks` belong to the watch's
// thread; the rest is set when the connection is added.
struct Watched {
  std::weak_ptr<SocketLink> link;
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds interval{0};
  Clock::time_point next{};
  std::uint64_t seen = 0;          // bytes received at the last look
  Clock::time_point heard{};       // the look that last saw them change
  int silentLooks = 0;
};

// What the thread does to a connection after a look, without the lock.
struct Action {
  std::shared_ptr<SocketLink> link;
  bool lose = false;   // else: ping
  std::chrono::milliseconds bound{0};
  std::chrono::milliseconds silence{0};   // since the peer was last heard from
};

class Watch {
 public:
  void Add(const std::shared_ptr<SocketLink>& link) EXCLUDES(mutex_) {
    const std::chrono::milliseconds bound = link->Options().liveness;
    Watched watched;
    watched.link = link;
    watched.bound = bound;
    watched.interval = LivenessLookInterval(bound);
    watched.heard = Clock::now();
    watched.next = watched.heard + watched.interval;
    watched.seen = link->BytesReceived();
    bool start = false;
    {
      const MutexLock lock(mutex_);
      watched_.push_back(std::move(watched));
      start = !running_;
      running_ = true;
    }
    changed_.NotifyAll();
    if (!start) return;
    // At exit the thread stops before the process's other objects go: what
    // it would report or touch may be gone by then.
    static const bool stopsAtExit = std::atexit([] { TheWatch().Stop(); }) == 0;
    (void)stopsAtExit;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& error) {
      {
        const MutexLock lock(mutex_);
        running_ = false;
        watched_.clear();
      }
      ReportPeerFault(link->Peer(), std::string("cannot start the thread that watches network peers: ") + error.what() +
                                        "; a peer that vanishes is noticed only when writing to it fails");
    }
  }

  std::size_t Size() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return watched_.size();
  }

  // No more looks; returns once the thread does nothing to any connection.
  void Stop() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    stopping_ = true;
    changed_.NotifyAll();
    changed_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !acting_; });
  }

  static Watch& TheWatch();

 private:
  void Run() EXCLUDES(mutex_) {
    std::vector<Action> actions;
    for (;;) {
      actions.clear();
      {
        const MutexLock lock(mutex_);
        // Sleeps until the first connection is due (without end while none is watched).
        for (;;) {
          // At exit: no more looks. The thread stays (blocked) rather than
          // end while the process's objects are being destroyed.
          if (stopping_) changed_.Wait(mutex_, [] { return false; });
          const auto now = Clock::now();
          const auto due = std::min_element(watched_.begin(), watched_.end(),
                                            [](const Watched& a, const Watched& b) { return a.next < b.next; });
          if (due != watched_.end() && due->next <= now) break;
          if (due == watched_.end()) {
            changed_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !watched_.empty() || stopping_; });
          } else {
            const auto until = due->next;
            const std::size_t count = watched_.size();
            // A connection added meanwhile may be due sooner.
            changed_.WaitUntil(mutex_, until,
                               [&]() REQUIRES(mutex_) { return watched_.size() != count || stopping_; });
          }
        }
        Look(Clock::now(), actions);
        acting_ = !actions.empty();
      }
      // Without the lock: a loss wakes every waiting caller. A ping is only
      // queued: the connection's own threads write it, so that this thread
      // never waits for (nor encrypts) a busy connection's traffic while the
      // others are due.
      for (Action& action : actions) {
        if (!action.lose) {
          action.link->QueuePing();
          continue;
        }
        action.link->Shutdown("nothing heard from it for " + std::to_string(action.silence.count()) +
                              " ms although it was pinged (the bound is " + std::to_string(action.bound.count()) +
                              " ms): the peer is taken as gone (host down or network cut)");
      }
      actions.clear();   // the last reference to a link may go here, without the lock
      {
        const MutexLock lock(mutex_);
        acting_ = false;
      }
      changed_.NotifyAll();
    }
  }

  // Looks at every connection that is due at `now`.
  void Look(Clock::time_point now, std::vector<Action>& actions) REQUIRES(mutex_) {
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->next > now) {
        ++it;
        continue;
      }
      std::shared_ptr<SocketLink> link = it->link.lock();
      if (!link || link->IsLost()) {
        it = watched_.erase(it);
        continue;
      }
      // Any byte is a sign of life, also one of a long frame still on its way.
      const std::uint64_t received = link->BytesReceived();
      if (received != it->seen) {
        it->seen = received;
        it->heard = now;
        it->silentLooks = 0;
      } else {
        ++it->silentLooks;
      }
      // A loop of ours that was late (a suspended process) does not count
      // the time it lost against the peer.
      it->next = std::max(it->next + it->interval, now + it->interval / 2);
      if (it->silentLooks >= kSilentLooksUntilLost) {
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->heard);
        actions.push_back(Action{std::move(link), true, it->bound, silence});
        it = watched_.erase(it);
        continue;
      }
      if (it->silentLooks > 0) actions.push_back(Action{std::move(link), false, it->bound, {}});
      ++it;
    }
  }

  Mutex mutex_;
  CondVar changed_;
  std::vector<Watched> watched_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;   // the process exits
  bool acting_ GUARDED_BY(mutex_) = false;     // the thread pings or loses connections now
};

// Never destroyed: its thread runs for the rest of the process.
Watch& Watch::TheWatch() {
  static Watch* const watch = new Watch;
  return *watch;
}

Watch& TheWatch() { return Watch::TheWatch(); }

}  // namespace

std::chrono::milliseconds LivenessLookInterval(std::chrono::milliseconds liveness) {
  return std::max(liveness / kLivenessLooks, std::chrono::milliseconds(1));
}

void WatchLiveness(const std::shared_ptr<SocketLink>& link) {
  if (!link || link->Options().liveness.count() <= 0) return;
  TheWatch().Add(link);
}

std::size_t WatchedConnections() { return TheWatch().Size(); }

}  // namespace vemra::proglibs::conduit::detail
