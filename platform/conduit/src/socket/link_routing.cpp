// What the leader of a SocketLink does with each frame it reads: the one
// door every inbound frame passes (Admit), the routing of replies and
// requests, and the lead's decisions (see link.h).
#include "socket/link.h"

#include "socket/report.h"

#include <algorithm>
#include <utility>

namespace vemra::proglibs::conduit::detail {

SocketLink::Routed SocketLink::Take(FrameReader::Status status, Frame& frame, Seat& self, Inbound& work,
                                    std::string& fault) {
  switch (status) {
    case FrameReader::Status::kFrame: break;
    case FrameReader::Status::kWouldBlock: return Routed::kIdle;
    case FrameReader::Status::kClosed: Shutdown(std::string()); return Routed::kLost;
    case FrameReader::Status::kFault: Shutdown(fault); return Routed::kLost;
  }
  const FrameKind kind = frame.header.kind;
  // Recorded before it is routed (so a request is in the capture before its
  // reply) and without the lock: only the leader reads, so the order holds.
  if (frame.payload && kind != FrameKind::kPing && kind != FrameKind::kPong) {
    Capture(frame.header, frame.payload->Data(), frame.payload->Size(), true);
  }
  // A request that a serving thread will serve is not the last to arrive
  // when others have followed it: those are read first, so that idle threads
  // take them at the same time, and so that passing the lead on does not
  // have to wake a thread for bytes that are already here.
  if (!self.isCall && (kind == FrameKind::kRequest || kind == FrameKind::kOneWay)) {
    reader_->Prefetch(*channel_, RequestsInService());
  }
  Routed routed;
  {
    Locked lock(*this);
    routed = Admit(frame, self, work, fault, lock);
    // Pings, pongs and requests refused because the chain they name has
    // more queued than its bound give the reader nothing to do (an honest
    // peer pings once a liveness interval, between frames that count, and
    // sends one request of a chain at a time); a run of them makes it pause
    // (MayRead). Requests refused for the connection's or the process's
    // bound are not among them: they are the peer's share running out, and
    // the threads they would have kept busy must not pile up idle meanwhile.
    // A frame that gave it work takes one off the count rather than clearing
    // it: a flood whose chain's thread takes a request now and then is
    // still mostly frames refused. Counted under the lock that Admit may
    // have passed the lead on under: the next leader takes the count from
    // there.
    // A request queued behind others of its chain counts neither way.
    const bool fruitless = routed == Routed::kBusyChain || kind == FrameKind::kPing || kind == FrameKind::kPong;
    const bool neutral = std::exchange(queuedBehind_, false);
    if (fruitless) {
      ++fruitless_;
    } else if (fruitless_ > 0 && !neutral) {
      --fruitless_;
    }
  }
  switch (routed) {
    case Routed::kPong: {
      // Without waiting to write: the reader never waits for the peer.
      FrameHeader pong;
      pong.kind = FrameKind::kPong;
      WriteBytes(pong, std::string(), FrameWriter::Wait::kNo);
      return Routed::kContinue;
    }
    case Routed::kBusy: AnswerBusy(frame, busyThreads_); return Routed::kContinue;
    case Routed::kBusyProcess: AnswerBusy(frame, busyProcess_); return Routed::kContinue;
    case Routed::kBusyChain: AnswerBusy(frame, busyChain_); return Routed::kContinue;
    case Routed::kFault: Shutdown(fault); return Routed::kLost;
    default: return routed;
  }
}

SocketLink::Routed SocketLink::Admit(Frame& frame, Seat& self, Inbound& toServe, std::string& fault, Locked& lock) {
  if (lost_) return Routed::kLost;
  switch (frame.header.kind) {
    case FrameKind::kReply:
    case FrameKind::kError: return DeliverReply(frame, self, fault, lock);
    case FrameKind::kRequest:
    case FrameKind::kOneWay: return AdmitRequest(frame, self, toServe, lock);
    case FrameKind::kPing:
      // A pong on its way answers this ping too.
      return writer_.PongsQueued() == 0 ? Routed::kPong : Routed::kContinue;
    case FrameKind::kPong: return Routed::kContinue;   // its arrival was the sign of life
    case FrameKind::kHello:
    case FrameKind::kWelcome:
    case FrameKind::kRefusal: break;
  }
  fault = std::string("unexpected ") + KindName(frame.header.kind) + " frame after the handshake";
  return Routed::kFault;
}

SocketLink::Routed SocketLink::AdmitRequest(Frame& frame, Seat& self, Inbound& toServe, Locked& lock) {
  const std::size_t bytes = frame.header.length;
  Inbound inbound{shared_from_this(), std::move(frame)};
  // A refused request goes back to the reader, which answers it busy.
  const auto refuse = [&](Routed busy) {
    frame = std::move(inbound.frame);
    return busy;
  };
  // The process's budget first, whichever way the request goes: every
  // request in service holds its share, also one served by a waiting chain
  // (HandToChain takes it for those). Over a connection within this
  // process, the thread waiting in the chain may be the very caller on the
  // other end of this connection: serving there would keep that caller
  // from seeing the connection close, so such requests go to the serving
  // threads.
  if (inbound.frame.header.kind == FrameKind::kRequest && !peerIsThisProcess_) {
    Waiter* handedTo = nullptr;
    const Handed handed = HandToChain(inbound.frame.header.chainId, this, inbound, self.waiter, held_, handedTo);
    switch (handed) {
      case Handed::kSelf:
        Hold(bytes, true);
        toServe = std::move(inbound);
        PassLead(true, lock);
        return Routed::kServe;
      case Handed::kHanded:
      case Handed::kBehind:
        Hold(bytes, true);
        ++requestsHandedOver_;
        lock.Wake(*handedTo);
        // Queued behind others of its chain: no work to show against the
        // frames that gave the reader none (see Take).
        queuedBehind_ = handed == Handed::kBehind;
        return Routed::kContinue;
      case Handed::kFull: return refuse(Routed::kBusyChain);
      case Handed::kNoBudget: return refuse(Routed::kBusyProcess);
      case Handed::kNobody: break;
    }
  }
  if (!TakeFromBudget(bytes, held_)) return refuse(Routed::kBusyProcess);
  Hold(bytes, false);
  inbound.budgeted = true;
  if (!pool_.Admit()) {
    Unhold(bytes);
    return refuse(Routed::kBusy);
  }
  inbound.pooled = true;
  // A serving thread serves it itself unless more frames wait in the
  // buffer: those are routed first, so that idle threads take the
  // requests among them at the same time instead of one after another.
  if (!self.isCall && !reader_->HasFrame()) {
    toServe = std::move(inbound);
    // Only when others are in service too do requests come faster than one
    // thread serves them, and another thread is kept awake for the next
    // frame; a ping-pong of one request at a time keeps a single thread
    // awake, which goes back to the socket once it has answered.
    PassLeadToServe(self, pool_.InService() > 1, lock);
    return Routed::kServe;
  }
  // A caller does not serve other chains: a slow request would hold up
  // its own return. An idle serving thread takes it (or this one, once
  // it has read what is buffered).
  pool_.Queue(ServingPool::Queued{std::move(inbound.frame), true});
  ++requestsHandedOver_;
  if (!lead_.HasSpinners()) lead_.RequestWake(lock.effects());   // one that is awake sees it anyway
  return Routed::kContinue;
}

void SocketLink::Hold(std::size_t bytes, bool chained) {
  ++held_.requests;
  held_.bytes += bytes;
  if (chained) ++held_.chained;
}

void SocketLink::Unhold(std::size_t bytes) {
  --held_.requests;
  held_.bytes -= bytes;
  ReturnToBudget(bytes);
}

void SocketLink::Answered(const Inbound& inbound) {
  if (!inbound.pooled && !inbound.budgeted) return;
  {
    Locked lock(*this);
    if (inbound.pooled) pool_.Answered();
    if (inbound.budgeted) {
      --held_.requests;
      held_.bytes -= inbound.frame.header.length;
      if (inbound.chained) --held_.chained;
    }
  }
  // The process's share goes back after the lock: the budget's counters are
  // shared by every connection.
  if (inbound.budgeted) ReturnToBudget(inbound.frame.header.length);
}

SocketLink::Routed SocketLink::DeliverReply(Frame& frame, Seat& self, std::string& fault, Locked& lock) {
  const std::uint64_t id = frame.header.callId;
  const auto found = std::find_if(calls_.begin(), calls_.end(), [&](const PendingCall* call) { return call->id == id; });
  if (found == calls_.end()) {
    if (abandoned_.erase(id) != 0) return Routed::kContinue;   // too late: its caller gave up
    fault = "reply to call " + std::to_string(id) + ", which nobody waits for";
    return Routed::kFault;
  }
  PendingCall* const call = *found;
  calls_.erase(found);
  lead_.Delivered(*call);
  // Once `done` is set the caller may return at any moment, and its
  // PendingCall with it; its waiter stays (waiters are never freed).
  Waiter& waiter = *call->waiter;
  const bool mine = call == &self;
  {
    MutexLock waiterLock(waiter.mutex);
    call->reply = std::move(frame);
    call->done = true;
  }
  if (mine) return Routed::kMine;   // the lead is still this caller's (ReleaseLead)
  ++repliesHandedOver_;
  lock.Wake(waiter);
  return Routed::kContinue;
}

Lead::Situation SocketLink::Situation(bool busy) const {
  Lead::Situation situation;
  // The caller leads: the reader is its. A TLS channel may hold records it
  // took from the socket and has not given yet, which no wake-up announces.
  situation.buffered = reader_->HasBuffered() || channel_->HasPending();
  situation.busy = busy;
  // A thread of the process's watch can always be had besides those here.
  situation.idle = pool_.Idle() + 1;
  situation.spinning = pool_.Spinning();
  situation.lost = lost_.load();
  return situation;
}

conduit::HandOverCounts SocketLink::HandOvers() {
  ShortGuard lock(mutex_);
  return conduit::HandOverCounts{lead_.HandOvers(), repliesHandedOver_, requestsHandedOver_};
}

void SocketLink::PassLead(bool busy, Locked& lock) {
  lead_.Pass(Situation(busy), lock.effects());
  Passed(lock);
}

void SocketLink::PassLeadToServe(Seat& self, bool busy, Locked& lock) {
  lead_.PassToServe(self, Situation(busy), lock.effects());
  Passed(lock);
}

void SocketLink::Passed(Locked& lock) { Tell(lock); }

void SocketLink::CallerLeaves(PendingCall& call, bool busy, Locked& lock) {
  if (lead_.Leads(call)) {
    PassLead(busy, lock);
  } else {
    lead_.Delivered(call);   // leaves the followers
  }
}

void SocketLink::Tell(Locked& lock) {
  LeadSeat* const handed = lock.effects().handedTo;
  if (handed == nullptr) return;
  lock.effects().handedTo = nullptr;
  Waiter& waiter = *static_cast<Seat*>(handed)->waiter;   // the seat is not touched once it is told
  {
    MutexLock waiterLock(waiter.mutex);
    waiter.leadGiven = true;
  }
  lock.Wake(waiter);
}

}  // namespace vemra::proglibs::conduit::detail
