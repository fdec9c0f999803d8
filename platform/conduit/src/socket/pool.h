// ServingPool: the serving threads of one connection and the requests that
// wait for them.
//
// What the counts mean (the lead's decisions and the busy bound read them):
//   idle       threads in their wait for work or a frame, asleep or awake,
//              counted from the moment a thread is reserved, so that no
//              second one is started for the same need
//   spinning   of the idle ones, those awake (at most Lead::kMostSpinners)
//   live       threads reserved and not yet out of their loop
//   inService  requests admitted and not yet answered, queued or being
//              served; at most `bound`: past that a request is refused busy
// The connection keeps one idle thread at all times (it reads when nobody
// calls, so requests and the loss of the peer are seen): NeedsThread says
// when another is due. At most `bound` + 1 threads live: one for each
// request in service and the one that reads.
//
// Threads are reserved under the connection's lock and started after it is
// released (TakeStarts), and finished ones are joined then too, so no
// thread is made or joined while the lock is held.
//
// Externally synchronized: the connection's lock guards all of it.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H

#include "socket/chain.h"
#include "socket/frame.h"
#include "socket/lead.h"

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// A thread's place at a connection while it waits for the lead or leads.
struct Seat : LeadSeat {
  Waiter* waiter = nullptr;
};

class ServingPool {
 public:
  struct Thread : Seat {
    std::thread thread;
    std::function<void()> first;   // run before the thread reads anything
    bool starting = true;          // `thread` is not yet set
    bool finished = false;         // the thread no longer touches the connection
  };

  // What to do once the connection's lock is released.
  struct Starts {
    std::vector<Thread*> reserved;       // to start
    std::vector<std::thread> finished;   // to join
    bool Empty() const { return reserved.empty() && finished.empty(); }
  };

  explicit ServingPool(unsigned bound) : bound_(bound) {}
  // Joins every thread still joinable (detaches the calling one).
  ~ServingPool();
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  unsigned Bound() const { return bound_; }
  unsigned Idle() const { return idle_; }
  unsigned Spinning() const { return spinning_; }
  unsigned Live() const { return live_; }
  unsigned InService() const { return inService_.load(std::memory_order_relaxed); }

  // The busy bound: false when `bound` requests are in service already.
  bool Admit();
  void Answered();

  // Requests read by a caller, for the idle threads (admitted first).
  struct Queued {
    Frame frame;
    bool budgeted = false;   // holds a share of the process's budget
  };
  void Queue(Queued queued) { queue_.push_back(std::move(queued)); }
  bool HasQueued() const { return !queue_.empty(); }
  Queued TakeQueued();
  // The connection is lost: nobody will serve what waits. Returns the
  // payload bytes of the budgeted ones it dropped, one entry per request.
  std::vector<std::size_t> DropQueued();

  // An idle thread takes work (or the lead), and comes back.
  void Busy() { --idle_; }
  void Back() { ++idle_; }
  bool NeedsThread() const { return idle_ == 0; }
  // An idle thread may stay awake unless enough others do.
  bool StartSpinning();
  void StopSpinning() { --spinning_; }
  // An idle thread whose wait timed out may end while another idle one stays.
  // More than `few` idle threads besides the one that reads, and no work.
  bool IdleBeyond(unsigned few) const { return idle_ > few + 1 && queue_.empty(); }
  bool MayEnd() const { return IdleBeyond(0); }
  // A thread leaves its loop (it was idle).
  void Leave() {
    --idle_;
    --live_;
  }

  // A new thread, counted idle and live at once; nullptr at the bound.
  Thread* Reserve(std::function<void()> first);
  bool HasStarts() const;
  Starts TakeStarts();
  // After TakeStarts, under the lock again: the thread runs, or it could
  // not be made (its counts are taken back).
  void Started(Thread& thread, std::thread running);
  void NotStarted(Thread& thread);
  // Every joinable thread but the calling one (which is detached).
  std::vector<std::thread> TakeJoinable();

 private:
  const unsigned bound_;
  unsigned idle_ = 0;
  unsigned spinning_ = 0;
  unsigned live_ = 0;
  // Written under the link's lock; read without it by the reader, which
  // only needs to know whether other requests are being served.
  std::atomic<unsigned> inService_{0};
  std::deque<Queued> queue_;
  std::list<Thread> threads_;
  std::vector<Thread*> reserved_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H
