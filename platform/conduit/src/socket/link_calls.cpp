// The calls of a SocketLink: sending a request and the caller's wait for
// its reply, with every step of the wait decided by socket/call_wait.h (see
// link.h).
#include "socket/link.h"

#include "call_deadline.h"
#include "socket/report.h"

#include <vemra/proglibs/conduit/errors.h>

#include <algorithm>

namespace vemra::proglibs::conduit::detail {
namespace {

// At most this many calls given up at their deadline are remembered, so that
// their late replies are dropped quietly; a peer that never answers them
// cannot grow the set further (a reply to one forgotten is then a fault).
constexpr std::size_t kMostAbandoned = 4096;
// How long a caller that has its reply waits for the rest of a frame that
// has begun before it passes the lead on instead.
constexpr std::chrono::milliseconds kRestOnRelease{1};

}  // namespace

std::shared_ptr<ByteStream> SocketLink::Call(std::shared_ptr<ByteStream> request, Deadline deadline) {
  if (lost_) return nullptr;
  Waiter& waiter = ThisThreadWaiter();
  const std::uint64_t chain = CurrentChain() != 0 ? CurrentChain() : NewChain();
  const ChainScope chainScope(chain);
  PendingCall call;
  call.waiter = &waiter;
  call.isCall = true;
  BlockedInChain blocked(chain, waiter, this);
  {
    Locked lock(*this);
    if (lost_) return nullptr;
    call.id = ++nextCallId_;
    calls_.push_back(&call);
  }
  FrameHeader header;
  header.kind = FrameKind::kRequest;
  header.callId = call.id;
  header.chainId = chain;
  // A failed write loses the link, which the wait sees; one that could not
  // finish by the deadline leaves the rest to a serving thread.
  Write(header, std::move(request), FrameWriter::Wait::kYes, deadline);
  const CallWait::Step end = Await(call, deadline);

  // A delivered call has already left every list of the link (and the lead,
  // when it read its reply itself); one that was not has to leave them here.
  bool tearDown = false;
  bool abandoned = false;
  if (end != CallWait::Step::kTakeReply) {
    Locked lock(*this);
    bool done = false;
    {
      MutexLock waiterLock(waiter.mutex);
      done = call.done;
    }
    if (!done) {
      const auto pending = std::find(calls_.begin(), calls_.end(), &call);
      if (pending != calls_.end()) {
        calls_.erase(pending);
        if (!lost_) {
          // The deadline passed: its reply, should it come, is dropped.
          abandoned = true;
          if (abandoned_.size() < kMostAbandoned) abandoned_.insert(call.id);
        }
      }
      CallerLeaves(call, false, lock);
      // With no serving thread free to do it, the caller that saw the loss
      // empties the tables and runs the hooks itself.
      if (lost_ && !tornDown_ && pool_.Live() <= pool_.InService()) tornDown_ = tearDown = true;
    }
  }
  if (blocked.Leave()) {
    // Nothing can be handed to this thread any more. Requests of its chain
    // that came after its reply are served; those still queued for a call
    // that gave up are refused: serving them would hold it past its deadline.
    if (abandoned) {
      RefuseInbox(waiter, "the call of its chain that waited for it gave up at its deadline");
    } else {
      ServeInbox(waiter);
    }
  }
  if (tearDown) TearDown();
  if (abandoned) {
    CountMissedDeadline();
    throw DeadlineError("no reply from " + peer_ + " within the call's deadline (call " + std::to_string(call.id) +
                        "); the call is abandoned");
  }
  if (!call.done) return nullptr;
  if (call.reply.header.kind == FrameKind::kError) {
    const ByteStream& reason = *call.reply.payload;
    throw RemoteError(std::string(reinterpret_cast<const char*>(reason.Data()), reason.Size()));
  }
  return std::move(call.reply.payload);
}

bool SocketLink::Post(std::shared_ptr<ByteStream> request) {
  if (lost_) return false;
  FrameHeader header;
  header.kind = FrameKind::kOneWay;
  return Write(header, std::move(request), FrameWriter::Wait::kYes);
}

void SocketLink::ServeInbox(Waiter& waiter) {
  for (;;) {
    Inbound work;
    {
      MutexLock lock(waiter.mutex);
      if (waiter.inbox.empty()) return;
      work = std::move(waiter.inbox.front());
      waiter.inbox.pop_front();
    }
    work.link->Serve(work);
  }
}

void SocketLink::RefuseInbox(Waiter& waiter, const std::string& reason) {
  for (Inbound& work : TakeInbox(waiter)) work.link->Refuse(work, reason);
}

CallWait::Situation SocketLink::LooksOutside(PendingCall& call, Deadline deadline) const {
  CallWait::Situation situation;
  {
    MutexLock waiterLock(call.waiter->mutex);
    situation.replied = call.done;
    situation.chainWork = !call.waiter->inbox.empty();
  }
  situation.lost = lost_.load();
  situation.pastDeadline = deadline && Clock::now() >= *deadline;
  return situation;
}

CallWait::Situation SocketLink::Looks(PendingCall& call, CallWait::Situation outside) {
  // Its reply is delivered under this lock too, so `done` needs no other
  // here; chain work seen outside stays seen (only this thread takes it),
  // and work that comes after that look wakes it wherever it waits.
  outside.replied = call.done;
  outside.lost = lost_.load();
  outside.leads = lead_.Leads(call);
  outside.leadFree = lead_.Held() != Lead::Holder::kSeat;
  return outside;
}

CallWait::Step SocketLink::Await(PendingCall& call, Deadline deadline) {
  Waiter& waiter = *call.waiter;
  for (;;) {
    // A wake-up after this point is seen by the spin in Follow.
    const std::uint32_t seen = waiter.signals.load(std::memory_order_acquire);
    // Its reply delivered, the link lost or its time up: decided without the
    // link's lock (a reply that came needs no look at the lead).
    const CallWait::Situation outside = LooksOutside(call, deadline);
    if (const CallWait::Step step = CallWait::Next(outside);
        step == CallWait::Step::kTakeReply || step == CallWait::Step::kLost || step == CallWait::Step::kGiveUp) {
      return step;
    }
    Inbound work;
    CallWait::Step step;
    {
      Locked lock(*this);
      step = CallWait::Next(Looks(call, outside));
      switch (step) {
        case CallWait::Step::kTakeReply:
        case CallWait::Step::kLost:
        case CallWait::Step::kGiveUp: return step;   // Call leaves the lists
        case CallWait::Step::kServeChain: {
          // Served here, with the lead left to others meanwhile.
          CallerLeaves(call, true, lock);
          MutexLock waiterLock(waiter.mutex);
          work = std::move(waiter.inbox.front());
          waiter.inbox.pop_front();
          break;
        }
        case CallWait::Step::kRead: {
          lead_.CallerWaits(call, lock.effects());   // it leads now (it did, or nobody did)
          MutexLock waiterLock(waiter.mutex);
          waiter.leadGiven = false;
          break;
        }
        case CallWait::Step::kWait: lead_.CallerWaits(call, lock.effects()); break;   // follows
      }
    }
    switch (step) {
      case CallWait::Step::kServeChain: work.link->Serve(work); break;
      case CallWait::Step::kRead:
        if (LeadAsCaller(call, deadline)) return CallWait::Step::kTakeReply;
        break;
      default: Follow(call, deadline, seen); break;
    }
  }
}

void SocketLink::Follow(PendingCall& call, Deadline deadline, std::uint32_t seen) {
  Waiter& waiter = *call.waiter;
  if (options_.spinTime.count() > 0 && TakeSpinPermit()) {
    // Awake for a while: most replies and hand-overs come sooner than a
    // sleeping thread could be woken.
    auto until = Clock::now() + options_.spinTime;
    if (deadline) until = std::min(until, *deadline);
    while (waiter.signals.load(std::memory_order_acquire) == seen && !lost_.load()) {
      if (Clock::now() > until) break;
      for (int i = 0; i < 16; ++i) CpuRelax();
    }
    ReturnSpinPermit();
  }
  MutexLock lock(waiter.mutex);
  const auto woken = [&]() REQUIRES(waiter.mutex) {
    return call.done || waiter.leadGiven || !waiter.inbox.empty() || lost_.load();
  };
  if (deadline) {
    waiter.wake.WaitUntil(waiter.mutex, *deadline, woken);
  } else {
    waiter.wake.Wait(waiter.mutex, woken);
  }
}

bool SocketLink::LeadAsCaller(PendingCall& call, Deadline deadline) {
  Waiter& waiter = *call.waiter;
  // A caller that may stay awake reads without waiting for as long as its
  // spin lasts: a short call's reply comes sooner than the kernel could wake
  // a thread that sleeps in the read. The wait's decisions are taken between
  // every two looks at the socket, so its deadline, its chain's work and
  // the loss are seen as soon as when it sleeps.
  SpinWindow spin(options_.spinTime, deadline);
  // Await has just decided that it reads; afterwards it looks again between
  // every two frames.
  for (bool decided = true;; decided = false) {
    if (!decided) {
      // It leads (nobody else passes its lead on), so the rest is looked at
      // without the link's lock, which only leaving the lead needs.
      CallWait::Situation situation = LooksOutside(call, deadline);
      situation.leads = true;
      const CallWait::Step step = CallWait::Next(situation);
      if (step != CallWait::Step::kRead) {
        Locked lock(*this);
        // Its reply came (read by a leader before this thread took the
        // lead), work of its chain waits, its time is up, or the link is
        // lost: it stops reading, and its wait decides what follows.
        if (step != CallWait::Step::kLost) CallerLeaves(call, step != CallWait::Step::kGiveUp, lock);
        return false;
      }
    }
    if (!MayRead(deadline)) continue;   // the deadline passed while the peer read nothing, or the link is lost
    {
      MutexLock waiterLock(waiter.mutex);
      // Work handed to it meanwhile: the wait decides first. While it reads,
      // requests of its chain from other links cannot reach it.
      if (call.done || !waiter.inbox.empty()) continue;
      waiter.reading = true;
    }
    Frame frame;
    std::string fault;
    // Awake, it waits for no next frame, and for the rest of a begun one as
    // long as when it sleeps: until its deadline, else within the frame time.
    const auto wait = spin.Awake() ? FrameReader::Wait::No(deadline ? *deadline : Clock::time_point{})
                      : deadline   ? FrameReader::Wait::Until(*deadline)
                                   : FrameReader::Wait::Forever();
    const FrameReader::Status status = reader_->Read(*channel_, frame, wait, fault);
    {
      MutexLock waiterLock(waiter.mutex);
      waiter.reading = false;
    }
    Inbound work;
    switch (Take(status, frame, call, work, fault)) {
      case Routed::kMine: ReleaseLead(call); return true;
      case Routed::kServe: Serve(work); return false;   // a request of its own chain; the lead has moved on
      case Routed::kLost: return false;
      default: continue;   // routed for others, or nothing came by the deadline: the wait decides
    }
  }
}

void SocketLink::ReleaseLead(PendingCall& call) {
  CallWait::Release release;
  for (;; ++release.routed) {
    release.wholeFrameBuffered = reader_->HasFrame();
    release.overBacklog = writer_.OverBacklog();
    // Only asked (under the lock) when it decides anything.
    if (!release.wholeFrameBuffered && !release.overBacklog && !release.socketRead) {
      ShortGuard lock(mutex_);
      release.othersWait = !calls_.empty();
    }
    const CallWait::ReleaseStep step = CallWait::OnRelease(release);
    if (step == CallWait::ReleaseStep::kPassLead) break;
    if (step == CallWait::ReleaseStep::kReadSocket) release.socketRead = true;
    Frame frame;
    std::string fault;
    // Waits for no next frame, and for the rest of one that has begun only
    // a moment (it is usually on its way already).
    const FrameReader::Status status =
        reader_->Read(*channel_, frame, FrameReader::Wait::No(Clock::now() + kRestOnRelease), fault);
    Inbound work;
    const Routed routed = Take(status, frame, call, work, fault);
    if (routed == Routed::kIdle) break;
    if (routed == Routed::kLost) return;
    if (routed == Routed::kServe) {
      Serve(work);   // the lead has moved on
      return;
    }
  }
  Locked lock(*this);
  if (lead_.Leads(call)) PassLead(true, lock);
}

}  // namespace vemra::proglibs::conduit::detail
