// ServingPool: the threads serving one connection and the requests that
// wait for them.
//
// The threads are the process's (socket/watch.h): one comes to the
// connection when the kernel reports its socket or the connection asks for
// one, serves it, and leaves once it has nothing to do and its spin is
// over. A connection nobody uses has none.
//
// What the counts mean (the lead's decisions and the busy bound read them):
//   idle       threads at the connection in their wait for work or a
//              frame (awake: a thread that would sleep leaves)
//   spinning   of the idle ones, those that spin (at most Lead::kMostSpinners)
//   live       threads at the connection, idle or busy
//   inService  requests admitted and not yet answered, queued or being
//              served; at most `bound`: past that a request is refused busy
//
// Externally synchronized: the connection's lock guards all of it.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H

#include "socket/chain.h"
#include "socket/frame.h"
#include "socket/lead.h"

#include <atomic>
#include <deque>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// A thread's place at a connection while it waits for the lead or leads.
struct Seat : LeadSeat {
  Waiter* waiter = nullptr;
};

class ServingPool {
 public:
  // A thread's place at the connection while it serves it.
  using Thread = Seat;

  explicit ServingPool(unsigned bound) : bound_(bound) {}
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
  // An idle thread may stay awake unless enough others do.
  bool StartSpinning();
  void StopSpinning() { --spinning_; }
  // More than `few` idle threads, and no work.
  bool IdleBeyond(unsigned few) const { return idle_ > few && queue_.empty(); }
  // A thread comes to the connection (idle), and leaves it (idle again).
  void Arrive() {
    ++idle_;
    ++live_;
  }
  void Leave() {
    --idle_;
    --live_;
  }

 private:
  const unsigned bound_;
  unsigned idle_ = 0;
  unsigned spinning_ = 0;
  unsigned live_ = 0;
  // Written under the link's lock; read without it by the reader, which
  // only needs to know whether other requests are being served.
  std::atomic<unsigned> inService_{0};
  std::deque<Queued> queue_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_POOL_H
