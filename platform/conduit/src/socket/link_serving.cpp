// The serving threads of a SocketLink: their loop, how they stay awake, and
// how they read as the leader (see link.h).
#include "socket/budget.h"
#include "socket/link.h"

#include "socket/report.h"

#include <poll.h>

#include <system_error>
#include <utility>

namespace vemra::proglibs::conduit::detail {
namespace {

// How often an idle serving thread that stays awake looks at the socket or for work.
constexpr std::chrono::nanoseconds kSpinPoll{1000};

}  // namespace

namespace {

// The connection the calling thread of the shared watch is at (counted in
// its pool) now, if any: JoinThreads does not wait for its own thread. A
// thread of the watch is at one connection at a time.
thread_local const SocketLink* servingLink = nullptr;

}  // namespace

bool SocketLink::Woken(bool socket) {
  ServingThread self;
  self.waiter = &ThisThreadWaiter();
  std::function<void()> first;
  {
    Locked lock(*this);
    // A connection whose end is going waits for the threads it has, and
    // takes no new ones.
    if (joined_) return !lost_;
    pool_.Arrive();
    servingLink = this;
    first = std::move(first_);
    first_ = nullptr;
    if (!socket) lead_.WakeTaken();
  }
  if (first) {
    try {
      first();
    } catch (const std::exception& error) {
      ReportPeerFault(peer_, std::string("a connect hook failed: ") + error.what());
    } catch (...) {
      ReportPeerFault(peer_, "a connect hook failed");
    }
    first = nullptr;
  }
  ServeLoop(self, socket);
  return !lost_;
}

void SocketLink::ServeLoop(ServingThread& self, bool socket) {
  Locked lock(*this);   // the pool counts this thread idle from its arrival
  if (socket && lead_.KernelFired(self)) {
    // Woken by the kernel for the socket, which it held for the idle threads.
    pool_.Busy();
    Release(lock);
    LeadAsServer(self, false);
    Retake(lock);
    pool_.Back();
  }
  bool spun = false;    // stayed awake since it last had something to do
  while (!lost_) {
    if (TakeWork(self, lock)) {
      spun = false;
      // While the process is short of its budget, threads beyond the few
      // every connection may have in service leave at once.
      if (pool_.IdleBeyond(kOwnRequests) && !lost_ && BudgetInReserve()) {
        LeaveConnection(self, lock);
        return;
      }
      continue;
    }
    if (!spun && pool_.Spinning() < Lead::kMostSpinners && options_.spinTime.count() > 0 && TakeSpinPermit()) {
      // A spin that ends for work queued meanwhile comes back with the lock
      // still held, so that this thread takes that work before any other
      // looks; it did not end idle, so this thread spins again afterwards.
      spun = !Spin(self, lock);
      ReturnSpinPermit();
      continue;
    }
    // Nothing to do, and its spin is over: instead of sleeping here it goes
    // back to the process's watch, which holds the socket meanwhile.
    LeaveConnection(self, lock);
    return;
  }
  LeaveConnection(self, lock);
  // What was queued for serving is dropped with the connection: nobody can
  // answer it now.
  for (const std::size_t bytes : pool_.DropQueued()) Unhold(bytes);
  const bool tearDown = !tornDown_;
  tornDown_ = true;
  lock.Unlock();
  if (tearDown) TearDown();
}

bool SocketLink::ServesThisThread() const { return servingLink == this; }

void SocketLink::LeaveConnection(ServingThread& self, Locked& lock) {
  lead_.StopsSpinning(self, lock.effects());   // nothing stays kept for a thread that is gone
  if (lead_.Leads(self)) PassLead(false, lock);
  pool_.Leave();
  servingLink = nullptr;
  if (joined_) threadsLeft_.NotifyAll();
}

bool SocketLink::TakeWork(ServingThread& self, Locked& lock) {
  if (flushWanted_) {
    // A writer that could not wait left frames behind: this thread may.
    flushWanted_ = false;
    pool_.Busy();
    Release(lock);
    std::string error;
    if (!writer_.Flush(error)) Shutdown(std::string());   // the peer is gone; its reading side says why
  } else if (pool_.HasQueued()) {
    ServingPool::Queued queued = pool_.TakeQueued();
    Inbound work{shared_from_this(), std::move(queued.frame), true, queued.budgeted};
    pool_.Busy();
    // The next idle thread takes the next one.
    if (pool_.HasQueued() && !lead_.HasSpinners()) lead_.RequestWake(lock.effects());
    Release(lock);
    Serve(work);
  } else if (lead_.TakeBuffered(self)) {
    pool_.Busy();
    Release(lock);
    LeadAsServer(self, false);
  } else {
    return false;
  }
  Retake(lock);
  pool_.Back();
  return true;
}

bool SocketLink::Spin(ServingThread& self, Locked& lock) {
  if (!pool_.StartSpinning()) return false;
  auto deadline = Clock::now() + options_.spinTime;
  bool work = false;   // it stops for work queued while it spun: the connection is busy
  for (;;) {
    work = pool_.HasQueued() || flushWanted_;
    if (lost_ || work) break;
    const bool waited = self.listed;   // it watched another thread read, or the kernel
    if (lead_.SpinnerLooks(self, lock.effects())) {
      // The lead came while it waited: the connection is busy, so it stays
      // awake for the next frame as long again.
      if (waited) deadline = Clock::now() + options_.spinTime;
      pool_.Busy();
      Release(lock);
      const bool stillLeading = LeadAsServer(self, true);
      Retake(lock);
      pool_.Back();
      const auto now = Clock::now();
      if (!stillLeading) {
        deadline = now + options_.spinTime;   // it served: stays awake for the next one
        continue;
      }
      if (now >= deadline) {
        PassLead(false, lock);   // read nothing: wakes nobody
        break;
      }
      // It polls the socket again at once: a pause here would be added to
      // every call that reaches it.
      continue;
    } else if (Clock::now() >= deadline) {
      break;
    } else if (lead_.WatchesKept()) {
      // The lead is kept for a thread that serves: this one takes it only
      // when a frame comes before that thread is back.
      Release(lock);
      const bool readable = Readable();
      Retake(lock);
      if (readable) lead_.TakeKept(self);
      continue;
    }
    Release(lock);
    Pause();
    Retake(lock);
  }
  lead_.StopsSpinning(self, lock.effects());
  if (lead_.Leads(self)) PassLead(work, lock);
  pool_.StopSpinning();
  return work && !lost_;
}

bool SocketLink::Readable() {
  if (channel_->HasPending()) return true;
  pollfd readable{channel_->Descriptor(), POLLIN, 0};
  return poll(&readable, 1, 0) > 0;
}

void SocketLink::Pause() {
  const auto until = Clock::now() + kSpinPoll;
  while (Clock::now() < until) CpuRelax();
}

bool SocketLink::LeadAsServer(ServingThread& self, bool keepLead) {
  for (bool routedAny = false;; routedAny = true) {
    if (!MayRead(std::nullopt, true)) return false;
    Frame frame;
    std::string fault;
    // Reads what has arrived; once nothing more has, others watch again
    // (unless this thread keeps the lead to poll).
    const FrameReader::Status status = reader_->Read(*channel_, frame, FrameReader::Wait::No(), fault);
    Inbound work;
    switch (Take(status, frame, self, work, fault)) {
      case Routed::kIdle: {
        if (keepLead) return true;
        Locked lock(*this);
        if (lead_.Leads(self)) PassLead(routedAny, lock);
        return false;
      }
      case Routed::kServe: Serve(work); return false;
      case Routed::kContinue: continue;
      default: return false;   // lost (a serving thread waits for no reply of its own)
    }
  }
}

}  // namespace vemra::proglibs::conduit::detail
