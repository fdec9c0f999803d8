#include "socket/link.h"

#include "socket/budget.h"
#include "socket/end.h"
#include "socket/net_address.h"
#include "socket/report.h"

#include <vemra/proglibs/conduit/capture.h>
#include <vemra/proglibs/conduit/errors.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace vemra::proglibs::conduit::detail {
namespace {

// A caller that has read its own reply routes at most this many more frames
// before it passes the lead on (see ReleaseLead).
constexpr int kMostRoutedOnRelease = 64;
// An error reply carries at most this much of its reason.
constexpr std::size_t kLongestReason = 4096;
// At most this many calls given up at their deadline are remembered, so that
// their late replies are dropped quietly; a peer that never answers them
// cannot grow the set further (a reply to one forgotten is then a fault).
constexpr std::size_t kMostAbandoned = 4096;

// Whether the socket's other end belongs to this process (a client connected
// over the socket to a server registered here).
bool PeerIsThisProcess(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
         peer.pid == getpid();
}

std::shared_ptr<ByteStream> Reason(const std::string& text) {
  return std::make_shared<ByteStream>(text.data(), text.size());
}

}  // namespace

LinkOptions LinkOptionsFrom(const SocketSettings& settings) {
  LinkOptions options;
  options.frameLimit = settings.frameLimit;
  options.servingThreads = settings.servingThreads;
  options.idleTimeout = settings.idleThreadTimeout;
  options.spinTime = settings.spinTime;
  options.frameTimeout = settings.frameTimeout;
  options.writer.replyBacklog = settings.replyBacklog;
  options.writer.stallTimeout = settings.writeTimeout;
  options.liveness = settings.liveness;
  return options;
}

// A caller waiting in Call for its reply. `done` and `reply` are written by
// the leader that reads the reply, under mutex_ and the waiter's mutex, and
// read under either.
struct SocketLink::PendingCall : Seat {
  std::uint64_t id = 0;
  bool done = false;
  Frame reply;
};

// ---------------------------------------------------------------------------
// The guard

SocketLink::Locked::Locked(SocketLink& link) : link_(link) { link_.mutex_.lock(); }

SocketLink::Locked::~Locked() {
  if (locked_) Unlock();
}

void SocketLink::Locked::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  // Under the lock: what the decisions mean for the kernel and for threads
  // to start is read while it is still consistent.
  if (effects_.armChanged) link_.watch_->Decide(link_.lead_.Armed(), link_.lead_.ArmDecision());
  ServingPool::Starts starts;
  if (link_.pool_.HasStarts()) starts = link_.pool_.TakeStarts();
  link_.mutex_.unlock();
  locked_ = false;
  // Without the lock: the system calls and the wake-ups.
  if (effects_.armChanged) link_.watch_->Apply();
  if (effects_.wakeIdle) link_.watch_->WakeIdle();
  effects_ = Lead::Effects{};
  for (std::size_t i = 0; i < wakeCount_; ++i) Notify(*wakes_[i]);
  wakeCount_ = 0;
  if (!starts.Empty()) link_.StartThreads(std::move(starts));
}

void SocketLink::Locked::Relock() NO_THREAD_SAFETY_ANALYSIS {
  link_.mutex_.lock();
  locked_ = true;
}

void SocketLink::Release(Locked& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Unlock(); }

void SocketLink::Retake(Locked& lock) NO_THREAD_SAFETY_ANALYSIS { lock.Relock(); }

void SocketLink::Locked::Wake(Waiter& waiter) {
  Signal(waiter);
  if (wakeCount_ < kMostWakes) {
    wakes_[wakeCount_++] = &waiter;
  } else {
    Notify(waiter);   // rare: more wake-ups in one scope than kept
  }
}

// ---------------------------------------------------------------------------
// Life

SocketLink::SocketLink(std::unique_ptr<Channel> channel, std::unique_ptr<KernelWatch> watch,
                       std::unique_ptr<FrameReader> reader, std::string peer, const LinkOptions& options)
    : channel_(std::move(channel)),
      watch_(std::move(watch)),
      reader_(std::move(reader)),
      peer_(std::move(peer)),
      options_(options),
      peerIsThisProcess_(options.network ? PeerIsOwnEndpoint(channel_->Descriptor())
                                         : PeerIsThisProcess(channel_->Descriptor())),
      captureSerial_(capture::NewConnectionSerial()),
      busyThreads_(Reason("busy: all " + std::to_string(options.servingThreads) +
                          " serving threads of the connection are in use")),
      busyProcess_(Reason("busy: the process serves as many requests as it may at once")),
      writer_(*channel_, options.writer),
      pool_(options.servingThreads) {
  reader_->SetFrameLimit(options_.frameLimit);
  reader_->SetFrameTimeout(options_.frameTimeout);
  if (options_.network) reader_->AllowLivenessFrames();
  calls_.reserve(16);
}

SocketLink::~SocketLink() {
  // The pool joins what is left of its threads. A peer that read nothing may
  // have left much unsent: the allocator is asked to give it back to the
  // system, or the process would keep it for good.
  if (writer_.Dropped() > (std::size_t{1} << 20)) malloc_trim(0);
}

void SocketLink::Attach(const std::weak_ptr<SocketEnd>& end) { end_ = end; }

void SocketLink::Start(std::function<void()> first) {
  {
    Locked lock(*this);
    if (started_) return;
    started_ = true;
    // The peer may have sent requests right behind its handshake: no new
    // byte will announce them.
    if (reader_->HasBuffered() || channel_->HasPending()) lead_.BytesBuffered(lock.effects());
    pool_.Reserve(std::move(first));
  }
  Locked lock(*this);
  if (pool_.Live() == 0) throw ConnectError("cannot start a thread for the connection with " + peer_);
}

// ---------------------------------------------------------------------------
// Callers

std::shared_ptr<ByteStream> SocketLink::Call(std::shared_ptr<ByteStream> request,
                                             std::optional<Clock::time_point> deadline) {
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
  Write(header, std::move(request), FrameWriter::Wait::kYes);   // a failed write loses the link, which Await sees
  Await(call, deadline);

  // A delivered call has already left every list of the link (and the lead,
  // when it read its reply itself); one that was not has to leave them here.
  bool done = false;
  {
    MutexLock lock(waiter.mutex);
    done = call.done;
  }
  bool tearDown = false;
  bool abandoned = false;
  if (!done) {
    Locked lock(*this);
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
  if (blocked.Leave()) ServeInbox(waiter);   // requests of the chain that came after the reply
  if (tearDown) TearDown();
  if (abandoned) {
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

void SocketLink::Await(PendingCall& call, std::optional<Clock::time_point> deadline) {
  Waiter& waiter = *call.waiter;
  for (;;) {
    // A wake-up after this point is seen by the spin below.
    const std::uint32_t seen = waiter.signals.load(std::memory_order_acquire);
    Inbound work;
    {
      MutexLock lock(waiter.mutex);
      if (call.done) return;
      if (!waiter.inbox.empty()) {
        work = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
      }
    }
    if (work.link) {
      // A request of this thread's chain: served here, with the lead left to others meanwhile.
      {
        Locked lock(*this);
        CallerLeaves(call, true, lock);
      }
      work.link->Serve(work);
      continue;
    }
    if (deadline && Clock::now() >= *deadline) return;
    bool leads = false;
    {
      Locked lock(*this);
      // The reply may have come while this thread waited for the lock.
      if (lost_ || call.done) return;
      leads = lead_.CallerWaits(call, lock.effects());
      if (leads) {
        MutexLock waiterLock(waiter.mutex);
        waiter.leadGiven = false;
      }
    }
    if (leads) {
      LeadAsCaller(call, deadline);
      continue;
    }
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
}

void SocketLink::LeadAsCaller(PendingCall& call, std::optional<Clock::time_point> deadline) {
  Waiter& waiter = *call.waiter;
  for (;;) {
    bool stop = false;
    {
      MutexLock lock(waiter.mutex);
      // Its own reply (read by a leader before this thread took the lead) or
      // a request handed to it: either way it stops reading.
      stop = call.done || !waiter.inbox.empty();
      // While it reads, requests of its chain from other links cannot reach it.
      if (!stop) waiter.reading = true;
    }
    if (stop) {
      Locked lock(*this);
      CallerLeaves(call, true, lock);
      return;
    }
    if (!MayRead()) {
      MutexLock lock(waiter.mutex);
      waiter.reading = false;
      return;
    }
    Frame frame;
    std::string fault;
    const auto wait = deadline ? FrameReader::Wait::Until(*deadline) : FrameReader::Wait::Forever();
    const FrameReader::Status status = reader_->Read(*channel_, frame, wait, fault);
    {
      MutexLock lock(waiter.mutex);
      waiter.reading = false;
    }
    Inbound work;
    switch (Take(status, frame, call, work, fault)) {
      case Routed::kMine: ReleaseLead(call); return;
      case Routed::kServe: Serve(work); return;
      case Routed::kLost: return;
      case Routed::kIdle: {
        // The deadline passed with nothing read.
        Locked lock(*this);
        CallerLeaves(call, false, lock);
        return;
      }
      default: continue;
    }
  }
}

void SocketLink::ReleaseLead(PendingCall& call) {
  bool socketRead = false;
  for (int routedFrames = 0; routedFrames < kMostRoutedOnRelease; ++routedFrames) {
    if (!reader_->HasFrame()) {
      bool othersWait = false;
      {
        ShortGuard lock(mutex_);
        othersWait = !calls_.empty();
      }
      if (!othersWait || socketRead) break;
      socketRead = true;
    }
    if (!MayRead()) return;
    Frame frame;
    std::string fault;
    const FrameReader::Status status = reader_->Read(*channel_, frame, FrameReader::Wait::No(), fault);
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

// ---------------------------------------------------------------------------
// Routing and the lead

SocketLink::Routed SocketLink::Take(FrameReader::Status status, Frame& frame, Seat& self, Inbound& work,
                                    std::string& fault) {
  switch (status) {
    case FrameReader::Status::kFrame: break;
    case FrameReader::Status::kWouldBlock: return Routed::kIdle;
    case FrameReader::Status::kClosed: Shutdown(std::string()); return Routed::kLost;
    case FrameReader::Status::kFault: Shutdown(fault); return Routed::kLost;
  }
  // Only the leader reads: one store, no read-modify-write.
  framesRead_.store(framesRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (IsLivenessFrame(frame.header.kind)) return TakeLiveness(frame);
  // Recorded before it is routed (so a request is in the capture before its
  // reply) and without the lock: only the leader reads, so the order holds.
  if (frame.payload) Capture(frame.header, frame.payload->Data(), frame.payload->Size(), true);
  // A request that a serving thread will serve is not the last to arrive
  // when others have followed it: those are read first, so that idle threads
  // take them at the same time, and so that passing the lead on does not
  // have to wake a thread for bytes that are already here.
  if (!self.isCall && (frame.header.kind == FrameKind::kRequest || frame.header.kind == FrameKind::kOneWay)) {
    reader_->Prefetch(*channel_, RequestsInService());
  }
  Routed routed;
  {
    Locked lock(*this);
    routed = Route(frame, self, work, fault, lock);
  }
  switch (routed) {
    case Routed::kBusy: AnswerBusy(frame, busyThreads_); return Routed::kContinue;
    case Routed::kBusyProcess: AnswerBusy(frame, busyProcess_); return Routed::kContinue;
    case Routed::kFault: Shutdown(fault); return Routed::kLost;
    default: return routed;
  }
}

SocketLink::Routed SocketLink::Route(Frame& frame, Seat& self, Inbound& toServe, std::string& fault, Locked& lock) {
  if (lost_) return Routed::kLost;
  switch (frame.header.kind) {
    case FrameKind::kReply:
    case FrameKind::kError: return DeliverReply(frame, self, fault, lock);
    case FrameKind::kRequest:
    case FrameKind::kOneWay: {
      Inbound inbound{shared_from_this(), std::move(frame), false};
      // Over a connection within this process, the thread waiting in the
      // chain may be the very caller on the other end of this connection:
      // serving there would keep that caller from seeing the connection
      // close, so such requests go to the serving threads.
      if (inbound.frame.header.kind == FrameKind::kRequest && !peerIsThisProcess_) {
        Waiter* handedTo = nullptr;
        switch (HandToChain(inbound.frame.header.chainId, this, inbound, self.waiter, handedTo)) {
          case Handed::kSelf:
            toServe = std::move(inbound);
            PassLead(true, lock);
            return Routed::kServe;
          case Handed::kHanded: lock.Wake(*handedTo); return Routed::kContinue;
          case Handed::kNobody: break;
        }
      }
      if (!pool_.Admit()) {
        frame = std::move(inbound.frame);
        return Routed::kBusy;
      }
      // And the process's budget, of which every connection gets its share
      // (socket/budget.h).
      if (!TakeFromBudget(inbound.frame.header.length, pool_.InService() - 1)) {
        pool_.Answered();
        frame = std::move(inbound.frame);
        return Routed::kBusyProcess;
      }
      inbound.budgeted = true;
      // A serving thread serves it itself unless more frames wait in the
      // buffer: those are routed first, so that idle threads take the
      // requests among them at the same time instead of one after another.
      if (!self.isCall && !reader_->HasFrame()) {
        inbound.pooled = true;
        toServe = std::move(inbound);
        PassLead(true, lock);
        return Routed::kServe;
      }
      // A caller does not serve other chains: a slow request would hold up
      // its own return. An idle serving thread takes it (or this one, once
      // it has read what is buffered).
      pool_.Queue(ServingPool::Queued{std::move(inbound.frame), inbound.budgeted});
      if (!lead_.HasSpinners()) lead_.RequestWake(lock.effects());   // one that is awake sees it anyway
      KeepOneIdle();
      return Routed::kContinue;
    }
    case FrameKind::kHello:
    case FrameKind::kWelcome:
    case FrameKind::kRefusal:
    case FrameKind::kPing:   // taken before routing (TakeLiveness)
    case FrameKind::kPong: break;
  }
  fault = std::string("unexpected ") + KindName(frame.header.kind) + " frame after the handshake";
  return Routed::kFault;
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
  lock.Wake(waiter);
  return Routed::kContinue;
}

Lead::Situation SocketLink::Situation(bool busy) const {
  Lead::Situation situation;
  // The caller leads: the reader is its. A TLS channel may hold records it
  // took from the socket and has not given yet, which no wake-up announces.
  situation.buffered = reader_->HasBuffered() || channel_->HasPending();
  situation.busy = busy;
  situation.idle = pool_.Idle();
  situation.spinning = pool_.Spinning();
  situation.lost = lost_.load();
  return situation;
}

void SocketLink::PassLead(bool busy, Locked& lock) {
  lead_.Pass(Situation(busy), lock.effects());
  Tell(lock);
  KeepOneIdle();
}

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

void SocketLink::KeepOneIdle() {
  // Someone must stay to read and to take the next request.
  if (pool_.NeedsThread() && !lost_) pool_.Reserve({});
}

// ---------------------------------------------------------------------------
// Serving, writing, loss

void SocketLink::Serve(Inbound& inbound) {
  Frame& frame = inbound.frame;
  const bool oneWay = frame.header.kind == FrameKind::kOneWay;
  DispatchResult result;
  if (const std::shared_ptr<SocketEnd> end = end_.lock()) {
    // The serving thread's own calls belong to the chain of the request.
    const ChainScope chainScope(oneWay ? 0 : frame.header.chainId);
    result = end->ServeRequest(frame.payload);
  } else {
    result.error = "the connection is closing";
  }
  frame.payload.reset();
  if (result.reply && result.reply->Size() > options_.frameLimit) {
    result.error = "reply of " + std::to_string(result.reply->Size()) + " bytes exceeds the frame limit of " +
                   std::to_string(options_.frameLimit) + " bytes";
    result.reply.reset();
  }
  if (result.reply) {
    if (!oneWay) {
      FrameHeader header;
      header.kind = FrameKind::kReply;
      header.callId = frame.header.callId;
      Write(header, std::move(result.reply), FrameWriter::Wait::kYes);
    }
  } else if (!lost_) {
    ReportPeerFault(peer_, std::string(oneWay ? "one-way request" : "request") + " failed: " + result.error);
    if (!oneWay) {
      FrameHeader header;
      header.kind = FrameKind::kError;
      header.callId = frame.header.callId;
      WriteBytes(header, result.error.substr(0, kLongestReason), FrameWriter::Wait::kYes);
    }
  }
  if (inbound.budgeted) ReturnToBudget(frame.header.length);
  if (inbound.pooled) {
    Locked lock(*this);
    pool_.Answered();
  }
  inbound = Inbound{};
}

bool SocketLink::MayRead() {
  if (writer_.ReplyBacklog() <= options_.writer.replyBacklog) return true;
  // Over the bound, but the peer still reads (or only just stopped): go on.
  // Waiting for it only once it has read nothing for a while keeps two peers
  // that are both busy writing to each other from both waiting for good.
  const auto blocked = writer_.BlockedSince();
  const auto grace = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), options_.writer.stallTimeout / 4);
  if (!flooding_.exchange(false) && (!blocked || Clock::now() - *blocked < grace)) return true;
  ReportPeerFault(peer_, "reads no more of its requests for now: " + std::to_string(writer_.ReplyBacklog()) +
                             " bytes of replies wait for it to read them");
  std::string error;
  if (writer_.AwaitReplyRoom(error)) return true;
  Shutdown(error.empty() ? std::string() : "it reads none of its replies: " + error);
  return false;
}

void SocketLink::AnswerBusy(const Frame& frame, const std::shared_ptr<ByteStream>& reason) {
  const std::string text(reinterpret_cast<const char*>(reason->Data()), reason->Size());
  ReportPeerFault(peer_, std::string(frame.header.kind == FrameKind::kOneWay ? "one-way request dropped, "
                                                                               : "request refused, ") +
                             text);
  if (frame.header.kind != FrameKind::kRequest) return;
  FrameHeader header;
  header.kind = FrameKind::kError;
  header.callId = frame.header.callId;
  // The reading thread answers: it must not wait for the peer to read.
  Write(header, reason, FrameWriter::Wait::kNo);
  if (writer_.ReplyBacklog() > options_.writer.replyBacklog) flooding_ = true;
}

bool SocketLink::Write(const FrameHeader& header, std::shared_ptr<ByteStream> payload, FrameWriter::Wait wait) {
  if (lost_) return false;
  Capture(header, payload->Data(), payload->Size(), false);
  std::string error;
  // A write fails when the peer has gone; its reading side reports what matters.
  if (!writer_.Send(header, std::move(payload), wait, error)) {
    Shutdown(std::string());
    return false;
  }
  if (wait == FrameWriter::Wait::kNo && writer_.Stalled()) WantFlush();
  return true;
}

bool SocketLink::WriteBytes(const FrameHeader& header, std::string bytes, FrameWriter::Wait wait) {
  if (lost_) return false;
  Capture(header, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
  std::string error;
  if (!writer_.Send(header, std::move(bytes), wait, error)) {
    Shutdown(std::string());
    return false;
  }
  if (wait == FrameWriter::Wait::kNo && writer_.Stalled()) WantFlush();
  return true;
}

// ---------------------------------------------------------------------------
// Liveness (network connections; socket/liveness.h keeps the time)

bool SocketLink::IsLivenessFrame(FrameKind kind) { return kind == FrameKind::kPing || kind == FrameKind::kPong; }

SocketLink::Routed SocketLink::TakeLiveness(const Frame& frame) {
  // A pong says nothing more than that the peer is there, which its arrival
  // has recorded; a ping is answered at once, without waiting to write.
  if (frame.header.kind == FrameKind::kPing) {
    FrameHeader pong;
    pong.kind = FrameKind::kPong;
    WriteBytes(pong, std::string(), FrameWriter::Wait::kNo);
  }
  return Routed::kContinue;
}

bool SocketLink::SendPing() {
  FrameHeader ping;
  ping.kind = FrameKind::kPing;
  return WriteBytes(ping, std::string(), FrameWriter::Wait::kNo);
}

void SocketLink::WantFlush() {
  Locked lock(*this);
  if (lost_ || flushWanted_) return;
  flushWanted_ = true;
  if (!lead_.HasSpinners()) lead_.RequestWake(lock.effects());
  KeepOneIdle();
}

// Before the frame leaves (or after it arrived), so that a request is in the
// capture before its reply. Handshake frames carry no message and are left out.
void SocketLink::Capture(const FrameHeader& header, const unsigned char* data, std::size_t size, bool received) {
  if (!capture::Enabled()) return;
  capture::Kind kind = capture::Kind::kRequest;
  switch (header.kind) {
    case FrameKind::kRequest:
    case FrameKind::kOneWay: kind = capture::Kind::kRequest; break;
    case FrameKind::kReply: kind = capture::Kind::kReply; break;
    case FrameKind::kError: kind = capture::Kind::kErrorReply; break;
    default: return;
  }
  const std::shared_ptr<SocketEnd> end = end_.lock();
  const capture::End side = end && end->IsServer() ? capture::End::kServer : capture::End::kClient;
  capture::Write(captureSerial_, side, received ? capture::Direction::kReceived : capture::Direction::kSent, kind,
                 header.callId, data, size);
}

void SocketLink::Shutdown(const std::string& fault) {
  {
    Locked lock(*this);
    if (lost_.exchange(true)) return;
    // Wakes the idle serving threads, and every caller, following or not.
    lead_.RequestWake(lock.effects(), true);
    for (PendingCall* call : calls_) {
      // Taken and let go, so that a caller between its look at lost_ and its
      // sleep is asleep before it is woken.
      { MutexLock waiterLock(call->waiter->mutex); }
      lock.Wake(*call->waiter);
    }
  }
  // Without the lock: wakes whoever reads or writes the channel.
  channel_->Shutdown();
  writer_.Close();
  if (!fault.empty()) ReportPeerFault(peer_, fault + "; the connection is closed");
}

void SocketLink::TearDown() {
  if (const std::shared_ptr<SocketEnd> end = end_.lock()) end->LoseNow();
}

void SocketLink::JoinThreads() {
  std::vector<std::thread> running;
  {
    ShortGuard lock(mutex_);
    running = pool_.TakeJoinable();
  }
  for (std::thread& thread : running) thread.join();
}

}  // namespace vemra::proglibs::conduit::detail
