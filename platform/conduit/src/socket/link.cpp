#include "socket/link.h"

#include "socket/end.h"
#include "socket/report.h"

#include <vemra/proglibs/conduit/capture.h>
#include <vemra/proglibs/conduit/errors.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vemra::proglibs::conduit::detail {
namespace {

// A caller that has read its own reply routes at most this many more frames
// before it passes the lead on (see ReleaseLead).
constexpr int kMostRoutedOnRelease = 64;
// Idle serving threads of a connection that stay awake at a time (see Spin),
// and how often one of them looks at the socket or for work.
constexpr unsigned kSpinners = 4;
constexpr std::chrono::nanoseconds kSpinPoll{1000};

// An error reply carries at most this much of its reason.
constexpr std::size_t kLongestReason = 4096;

// What idle serving threads wait for: the socket, armed one-shot, and the wake-up descriptor.
constexpr std::uint64_t kSocketEvent = 1;
constexpr std::uint64_t kWakeEvent = 2;

int MakeWakeFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw ConnectError(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  return fd;
}

int MakeEvents(int socket, int wake) {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw ConnectError(std::string("cannot make an event set: ") + std::strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = kSocketEvent;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeEvent;
  if (epoll_ctl(fd, EPOLL_CTL_ADD, socket, &event) != 0 || epoll_ctl(fd, EPOLL_CTL_ADD, wake, &wakeEvent) != 0) {
    const int error = errno;
    close(fd);
    throw ConnectError(std::string("cannot make an event set: ") + std::strerror(error));
  }
  return fd;
}

}  // namespace

// A thread's place at this link while it waits for the lead or leads.
struct SocketLink::Seat {
  Waiter* waiter = nullptr;
  bool isCall = false;
  bool following = false;   // in followers_ (mutex_)
  bool leadGiven = false;   // told it leads now (waiter->mutex)
};

// A caller waiting in Call for its reply.
struct SocketLink::PendingCall : Seat {
  std::uint64_t id = 0;
  // Guarded by waiter->mutex; written by the leader that read the reply.
  bool done = false;
  Frame reply;
};

struct SocketLink::ServingThread : Seat {
  std::thread thread;
  bool finished = false;   // mutex_: the thread no longer touches the link
  bool listed = false;     // mutex_: in spinners_
};

namespace {

// Whether the socket's other end belongs to this process (a client connected
// over the socket to a server registered here).
bool PeerIsThisProcess(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == getpid();
}

}  // namespace

SocketLink::SocketLink(UniqueFd socket, std::unique_ptr<FrameReader> reader, std::string peer,
                       const LinkOptions& options)
    : socket_(std::move(socket)),
      wake_(MakeWakeFd()),
      events_(MakeEvents(socket_.Get(), wake_.Get())),
      reader_(std::move(reader)),
      peer_(std::move(peer)),
      options_(options),
      peerIsThisProcess_(PeerIsThisProcess(socket_.Get())),
      writer_(socket_.Get()),
      idleThreads_(std::make_unique<Seat>()) {
  reader_->SetFrameLimit(options_.frameLimit);
  // The socket starts armed, left to the idle serving threads.
  leader_ = idleThreads_.get();
  armed_ = true;
  calls_.reserve(16);
  followers_.reserve(16);
}

SocketLink::~SocketLink() {
  // Every serving thread has let go of the link, so each has left its loop;
  // the one running this destructor cannot wait for itself.
  for (ServingThread& serving : threads_) {
    if (!serving.thread.joinable()) continue;
    if (serving.thread.get_id() == std::this_thread::get_id()) {
      serving.thread.detach();
    } else {
      serving.thread.join();
    }
  }
}

void SocketLink::Attach(const std::weak_ptr<SocketEnd>& end) { end_ = end; }

SocketLink::Locked::Locked(SocketLink& link) : link_(link) { link_.mutex_.lock(); }

SocketLink::Locked::~Locked() {
  link_.mutex_.unlock();
  link_.ApplyKernelState();
}

void SocketLink::Start(std::function<void()> first) {
  const Locked lock(*this);
  if (started_) return;
  started_ = true;
  if (reader_->HasBuffered()) {
    // The peer sent requests right behind its handshake: no new byte will announce them.
    leadWanted_ = true;
    Wake();
  }
  if (!Spawn(std::move(first))) {
    throw ConnectError("cannot start a thread for the connection with " + peer_);
  }
}

// ---------------------------------------------------------------------------
// Callers

std::shared_ptr<ByteStream> SocketLink::Call(std::shared_ptr<ByteStream> request) {
  if (lost_) return nullptr;
  Waiter& waiter = ThisThreadWaiter();
  const std::uint64_t chain = CurrentChain() != 0 ? CurrentChain() : NewChain();
  const ChainScope chainScope(chain);
  PendingCall call;
  call.waiter = &waiter;
  call.isCall = true;
  BlockedInChain blocked(chain, waiter);
  {
    const Locked lock(*this);
    if (lost_) return nullptr;
    call.id = ++nextCallId_;
    calls_.push_back(&call);
  }
  FrameHeader header;
  header.kind = FrameKind::kRequest;
  header.callId = call.id;
  header.chainId = chain;
  Write(header, std::move(request));   // a failed write loses the link, which Await sees
  Await(call);

  Frame reply;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    done = call.done;
    if (done) reply = std::move(call.reply);
  }
  // A delivered call has already left every list of the link (and the lead,
  // when it read its reply itself); only a lost one has to leave them here.
  bool tearDown = false;
  if (!done) {
    const Locked lock(*this);
    const auto pending = std::find(calls_.begin(), calls_.end(), &call);
    if (pending != calls_.end()) calls_.erase(pending);
    if (call.following) RemoveFollower(call);
    if (leader_ == &call) PassLead(false);
    // With no serving thread free to do it, the caller that saw the loss
    // empties the tables and runs the hooks itself.
    if (lost_ && !tornDown_ && liveThreads_ <= inService_) tornDown_ = tearDown = true;
  }
  if (blocked.Leave()) {
    // Requests of the chain that arrived after the reply still get served.
    for (;;) {
      Inbound work;
      {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        if (waiter.inbox.empty()) break;
        work = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
      }
      work.link->Serve(work);
    }
  }
  if (tearDown) TearDown();
  if (!done) return nullptr;
  if (reply.header.kind == FrameKind::kError) {
    const ByteStream& reason = *reply.payload;
    throw RemoteError(std::string(reinterpret_cast<const char*>(reason.Data()), reason.Size()));
  }
  return std::move(reply.payload);
}

bool SocketLink::Post(std::shared_ptr<ByteStream> request) {
  if (lost_) return false;
  FrameHeader header;
  header.kind = FrameKind::kOneWay;
  return Write(header, std::move(request));
}

void SocketLink::Await(PendingCall& call) {
  Waiter& waiter = *call.waiter;
  for (;;) {
    // A wake-up after this point is seen by the spin below.
    const std::uint32_t seen = waiter.signals.load(std::memory_order_acquire);
    Inbound work;
    {
      std::lock_guard<std::mutex> lock(waiter.mutex);
      if (call.done) return;
      if (!waiter.inbox.empty()) {
        work = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
      }
    }
    if (work.link) {
      // A request of this thread's chain: served here, with the lead left to others meanwhile.
      {
        const Locked lock(*this);
        if (call.following) RemoveFollower(call);
        if (leader_ == &call) PassLead();
        std::lock_guard<std::mutex> waiterLock(waiter.mutex);
        call.leadGiven = false;
      }
      work.link->Serve(work);
      continue;
    }
    std::unique_lock<ShortLock> lock(mutex_);
    // The reply may have come while this thread waited for the lock (done is
    // written under mutex_ as well).
    if (lost_ || call.done) return;
    if (leader_ == idleThreads_.get() || leader_ == nullptr) {
      // Only sleeping idle serving threads watch the socket: this caller
      // reads its own reply, and they are not woken for it. (An idle thread
      // that is awake and reads keeps the lead: it hands the reply to this
      // caller, which is awake too, while a caller that read would sleep.)
      Disarm();
      leadWanted_ = false;
      leader_ = &call;
      if (call.following) RemoveFollower(call);
    }
    if (leader_ == &call) {
      {
        std::lock_guard<std::mutex> waiterLock(waiter.mutex);
        call.leadGiven = false;
      }
      lock.unlock();
      ApplyKernelState();
      LeadAsCaller(call);
      continue;
    }
    if (!call.following) AddFollower(call);
    lock.unlock();
    ApplyKernelState();
    if (options_.spinTime.count() > 0 && TakeSpinPermit()) {
      // Awake for a while: most replies and hand-overs come sooner than a
      // sleeping thread could be woken.
      const auto until = std::chrono::steady_clock::now() + options_.spinTime;
      while (waiter.signals.load(std::memory_order_acquire) == seen && !lost_.load()) {
        if (std::chrono::steady_clock::now() > until) break;
        for (int i = 0; i < 16; ++i) CpuRelax();
      }
      ReturnSpinPermit();
    }
    std::unique_lock<std::mutex> waiterLock(waiter.mutex);
    waiter.wake.wait(waiterLock,
                     [&] { return call.done || call.leadGiven || !waiter.inbox.empty() || lost_.load(); });
  }
}

void SocketLink::LeadAsCaller(PendingCall& call) {
  Waiter& waiter = *call.waiter;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(waiter.mutex);
      // Its own reply (read by a leader before this thread took the lead) or
      // a request handed to it: either way it stops reading.
      stop = call.done || !waiter.inbox.empty();
      // While it reads, requests of its chain from other links cannot reach it.
      if (!stop) waiter.reading = true;
    }
    if (stop) {
      const Locked lock(*this);
      if (leader_ == &call) PassLead();
      return;
    }
    Frame frame;
    std::string fault;
    const FrameReader::Status status = reader_->Read(socket_.Get(), frame, true, fault);
    {
      std::lock_guard<std::mutex> lock(waiter.mutex);
      waiter.reading = false;
    }
    Inbound work;
    switch (Take(status, frame, call, work, fault)) {
      case Routed::kMine: ReleaseLead(call); return;
      case Routed::kServe: Serve(work); return;
      case Routed::kLost: return;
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
        std::lock_guard<ShortLock> lock(mutex_);
        othersWait = !calls_.empty();
      }
      if (!othersWait || socketRead) break;
      socketRead = true;
    }
    Frame frame;
    std::string fault;
    const FrameReader::Status status = reader_->Read(socket_.Get(), frame, false, fault);
    Inbound work;
    const Routed routed = Take(status, frame, call, work, fault);
    if (routed == Routed::kIdle) break;
    if (routed == Routed::kLost) return;
    if (routed == Routed::kServe) {
      Serve(work);   // the lead has moved on
      return;
    }
  }
  const Locked lock(*this);
  if (leader_ == &call) PassLead();
}

SocketLink::Routed SocketLink::Take(FrameReader::Status status, Frame& frame, Seat& self, Inbound& work,
                                    std::string& fault) {
  switch (status) {
    case FrameReader::Status::kFrame: break;
    case FrameReader::Status::kWouldBlock: return Routed::kIdle;
    case FrameReader::Status::kClosed: Shutdown(std::string()); return Routed::kLost;
    case FrameReader::Status::kFault: Shutdown(fault); return Routed::kLost;
  }
  // A request that a serving thread will serve is not the last to arrive
  // when others have followed it: those are read first, so that idle threads
  // take them at the same time, and so that passing the lead on does not
  // have to wake a thread for bytes that are already here.
  if (!self.isCall && (frame.header.kind == FrameKind::kRequest || frame.header.kind == FrameKind::kOneWay)) {
    reader_->Prefetch(socket_.Get());
  }
  Routed routed;
  {
    const Locked lock(*this);
    routed = Route(frame, self, work, fault);
  }
  switch (routed) {
    case Routed::kBusy: AnswerBusy(frame); return Routed::kContinue;
    case Routed::kFault: Shutdown(fault); return Routed::kLost;
    default: return routed;
  }
}

// ---------------------------------------------------------------------------
// Routing and the lead

SocketLink::Routed SocketLink::Route(Frame& frame, Seat& self, Inbound& toServe, std::string& fault) {
  if (frame.payload) Capture(frame.header, frame.payload->Data(), frame.payload->Size(), true);
  switch (frame.header.kind) {
    case FrameKind::kReply:
    case FrameKind::kError: {
      const auto found = std::find_if(calls_.begin(), calls_.end(),
                                      [&](const PendingCall* call) { return call->id == frame.header.callId; });
      if (found == calls_.end()) {
        fault = "reply to call " + std::to_string(frame.header.callId) + ", which nobody waits for";
        return Routed::kFault;
      }
      PendingCall* const call = *found;
      calls_.erase(found);
      if (call->following) RemoveFollower(*call);
      const bool mine = call == &self;
      // Once `done` is set the caller may return at any moment, and its
      // PendingCall with it; its waiter stays (waiters are never freed).
      Waiter& waiter = *call->waiter;
      {
        std::lock_guard<std::mutex> lock(waiter.mutex);
        call->reply = std::move(frame);
        call->done = true;
      }
      if (!mine) {
        WakeWaiter(waiter);
        return Routed::kContinue;
      }
      return Routed::kMine;   // the lead is still this caller's (ReleaseLead)
    }
    case FrameKind::kRequest:
    case FrameKind::kOneWay: {
      Inbound inbound{shared_from_this(), std::move(frame), false};
      // Over a connection within this process, the thread waiting in the
      // chain may be the very caller on the other end of this connection:
      // serving there would keep that caller from seeing the connection
      // close, so such requests go to the serving threads.
      if (inbound.frame.header.kind == FrameKind::kRequest && !peerIsThisProcess_) {
        switch (HandToChain(inbound.frame.header.chainId, inbound, self.waiter)) {
          case Handed::kSelf:
            toServe = std::move(inbound);
            PassLead();
            return Routed::kServe;
          case Handed::kHanded: return Routed::kContinue;
          case Handed::kNobody: break;
        }
      }
      if (inService_ >= options_.servingThreads) {
        frame = std::move(inbound.frame);
        return Routed::kBusy;
      }
      inbound.pooled = true;
      ++inService_;
      // A serving thread serves it itself unless more frames wait in the
      // buffer: those are routed first, so that idle threads take the
      // requests among them at the same time instead of one after another.
      if (!self.isCall && !reader_->HasFrame()) {
        toServe = std::move(inbound);
        PassLead();
        return Routed::kServe;
      }
      // A caller does not serve other chains: a slow request would hold up
      // its own return. An idle serving thread takes it (or this one, once
      // it has read what is buffered).
      queue_.push_back(std::move(inbound));
      if (spinners_.empty()) Wake();   // an idle thread that is awake sees it anyway
      if (idle_ == 0) Spawn();
      return Routed::kContinue;
    }
    case FrameKind::kHello:
    case FrameKind::kWelcome:
    case FrameKind::kRefusal: break;
  }
  fault = std::string("unexpected ") + KindName(frame.header.kind) + " frame after the handshake";
  return Routed::kFault;
}

void SocketLink::PassLead(bool busy) {
  leader_ = nullptr;
  // A waiting caller first: it may read its own reply.
  for (Seat* seat : followers_) {
    if (seat->isCall) return GiveLead(*seat);
  }
  // Else an idle serving thread that is still awake: it notices at once.
  if (!spinners_.empty()) {
    ServingThread* const next = spinners_.back();
    Unlist(*next);
    leader_ = next;
    return;
  }
  // Else the sleeping idle serving threads: the kernel wakes one of them for
  // the next frame; bytes already in the buffer need one woken now.
  leader_ = idleThreads_.get();
  Arm();
  if (reader_->HasBuffered()) {
    leadWanted_ = true;
    Wake();
  } else if (busy && spinning_ > 0 && spinning_ < kSpinners && idle_ > spinning_) {
    // Frames come faster than threads fall asleep (the one passing the lead
    // on is awake and has just had a frame): one of the sleeping threads is
    // woken to stay awake too, so that the lead can go round without the
    // kernel. A thread whose spin ended with nothing to read wakes nobody,
    // or idle threads would wake each other for ever.
    Wake();
  }
  if (idle_ == 0 && !lost_) Spawn();
}

void SocketLink::GiveLead(Seat& seat) {
  RemoveFollower(seat);
  leader_ = &seat;
  Waiter& waiter = *seat.waiter;   // the seat is not touched once it is told
  {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    seat.leadGiven = true;
  }
  WakeWaiter(waiter);
}

bool SocketLink::Spawn(std::function<void()> first) {
  std::vector<std::thread> finished;
  ReapFinished(finished);
  for (std::thread& thread : finished) thread.join();   // they no longer touch the link
  if (liveThreads_ >= options_.servingThreads + 1) return false;
  threads_.emplace_back();
  ServingThread& serving = threads_.back();
  try {
    serving.thread = std::thread(&SocketLink::ThreadMain, shared_from_this(), &serving, std::move(first));
  } catch (const std::system_error&) {
    threads_.pop_back();
    return false;
  }
  ++liveThreads_;
  ++idle_;   // counted from the start, so no second thread is started for the same need
  return true;
}

void SocketLink::Arm() {
  if (armed_) return;
  armed_ = true;
  ++armSeq_;
  kernelPending_ = true;
}

void SocketLink::Disarm() {
  if (!armed_) return;
  armed_ = false;
  ++armSeq_;
  kernelPending_ = true;
}

void SocketLink::Wake() {
  // One wake-up at a time: the idle thread that takes it looks at all there
  // is and passes a wake-up on for work it leaves.
  if (wakeOutstanding_ && !lost_) return;
  wakeOutstanding_ = true;
  wakeWanted_ = true;
  kernelPending_ = true;
}

void SocketLink::ApplyKernelState() {
  // Most scopes decide nothing: a plain load keeps them off the shared line.
  if (!kernelPending_.load(std::memory_order_relaxed) || !kernelPending_.exchange(false)) return;
  bool wake = false;
  {
    // Serialises the changes of the socket's arming, so that the kernel ends
    // with the one decided last; a thread that finds its decision applied by
    // another has nothing to do.
    std::lock_guard<ShortLock> armLock(armMutex_);
    std::uint64_t decided = 0;
    bool armed = false;
    {
      std::lock_guard<ShortLock> lock(mutex_);
      decided = armSeq_;
      armed = armed_;
      wake = wakeWanted_;
      wakeWanted_ = false;
    }
    if (decided != armApplied_) {
      epoll_event event{};
      // Disarmed: no events, so the idle threads are not woken by the socket.
      event.events = armed ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : EPOLLONESHOT;
      event.data.u64 = kSocketEvent;
      epoll_ctl(events_.Get(), EPOLL_CTL_MOD, socket_.Get(), &event);
      armApplied_ = decided;
    }
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
  }
}

void SocketLink::ReapFinished(std::vector<std::thread>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished) {
      if (it->thread.joinable()) finished.push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketLink::AddFollower(Seat& seat) {
  followers_.push_back(&seat);
  seat.following = true;
}

bool SocketLink::RemoveFollower(Seat& seat) {
  if (!seat.following) return false;
  followers_.erase(std::find(followers_.begin(), followers_.end(), &seat));
  seat.following = false;
  return true;
}

// ---------------------------------------------------------------------------
// Serving threads

void SocketLink::ThreadMain(std::shared_ptr<SocketLink> link, ServingThread* self, std::function<void()> first) {
  self->waiter = &ThisThreadWaiter();
  if (first) {
    try {
      first();
    } catch (const std::exception& error) {
      ReportPeerFault(link->peer_, std::string("a connect hook failed: ") + error.what());
    } catch (...) {
      ReportPeerFault(link->peer_, "a connect hook failed");
    }
    first = nullptr;
  }
  link->ServeLoop(*self);
  std::lock_guard<ShortLock> lock(link->mutex_);
  self->finished = true;
}

void SocketLink::ServeLoop(ServingThread& self) {
  std::unique_lock<ShortLock> lock(mutex_);   // idle_ counts this thread (Spawn)
  bool spun = false;   // stayed awake since it last had something to do
  for (;;) {
    if (lost_) break;
    if (!queue_.empty()) {
      Inbound work = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      if (idle_ == 0) Spawn();   // someone must stay to read and to take the next request
      if (!queue_.empty() && spinners_.empty()) Wake();   // the next idle thread takes the next one
      lock.unlock();
      ApplyKernelState();
      work.link->Serve(work);
      lock.lock();
      ++idle_;
      spun = false;
      continue;
    }
    if (leader_ == idleThreads_.get() && leadWanted_) {
      leadWanted_ = false;
      leader_ = &self;
      --idle_;
      lock.unlock();
      ApplyKernelState();
      LeadAsServer(self, false);
      lock.lock();
      ++idle_;
      spun = false;
      continue;
    }
    if (!spun && spinning_ < kSpinners && options_.spinTime.count() > 0 && TakeSpinPermit()) {
      Spin(self, lock);
      ReturnSpinPermit();
      spun = true;
      continue;
    }
    spun = false;
    lock.unlock();
    ApplyKernelState();
    epoll_event ready[2];
    const int got = epoll_wait(events_.Get(), ready, 2, static_cast<int>(options_.idleTimeout.count()));
    bool socketEvent = false;
    bool tookWake = false;
    for (int i = 0; i < got; ++i) {
      if (ready[i].data.u64 == kSocketEvent) {
        socketEvent = true;
      } else {
        tookWake = true;
        // The wake-up is taken before the state it announces is looked at,
        // so a later one is never lost; an idle thread that finds more work
        // than it takes passes the wake-up on.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(wake_.Get(), &count, sizeof count);
      }
    }
    lock.lock();
    if (tookWake) wakeOutstanding_ = false;
    if (socketEvent) {
      // One-shot: the kernel disarmed the socket for this thread.
      armed_ = false;
      if (leader_ == idleThreads_.get()) {
        leader_ = &self;
        --idle_;
        lock.unlock();
        LeadAsServer(self, false);
        lock.lock();
        ++idle_;
      }
      continue;
    }
    // An idle thread ends while another idle one remains to read.
    if (got == 0 && idle_ > 1 && queue_.empty() && !lost_) {
      --idle_;
      --liveThreads_;
      return;
    }
  }
  --idle_;
  --liveThreads_;
  const bool tearDown = !tornDown_;
  tornDown_ = true;
  lock.unlock();
  // The loss is announced once; each idle thread that leaves passes it on.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
  if (tearDown) TearDown();
}

void SocketLink::Spin(ServingThread& self, std::unique_lock<ShortLock>& lock) {
  ++spinning_;
  auto deadline = std::chrono::steady_clock::now() + options_.spinTime;
  for (;;) {
    if (lost_ || !queue_.empty()) break;
    if (leader_ == idleThreads_.get()) {
      // Watched by the kernel for sleeping threads: this thread takes the
      // socket over, so that the next frame wakes nobody.
      leader_ = &self;
      leadWanted_ = false;   // what is buffered is read here
      Disarm();
    }
    if (leader_ == &self) {
      // Handed the lead while it waited: the connection is busy, so it
      // stays awake for the next frame as long again.
      if (self.listed) deadline = std::chrono::steady_clock::now() + options_.spinTime;
      Unlist(self);
      --idle_;
      lock.unlock();
      ApplyKernelState();
      const bool stillLeading = LeadAsServer(self, true);
      lock.lock();
      ++idle_;
      const auto now = std::chrono::steady_clock::now();
      if (!stillLeading) {
        deadline = now + options_.spinTime;   // it served: stays awake for the next one
        continue;
      }
      if (now >= deadline) {
        PassLead(false);
        break;
      }
      lock.unlock();
      Pause();
      lock.lock();
      continue;
    }
    // Another thread reads: this one waits to be given the lead or a request.
    List(self);
    if (std::chrono::steady_clock::now() >= deadline) break;
    lock.unlock();
    ApplyKernelState();
    Pause();
    lock.lock();
  }
  Unlist(self);
  --spinning_;
  if (leader_ == &self) PassLead();
}

void SocketLink::List(ServingThread& self) {
  if (self.listed) return;
  spinners_.push_back(&self);
  self.listed = true;
}

void SocketLink::Unlist(ServingThread& self) {
  if (!self.listed) return;
  spinners_.erase(std::find(spinners_.begin(), spinners_.end(), &self));
  self.listed = false;
}

void SocketLink::Pause() {
  const auto until = std::chrono::steady_clock::now() + kSpinPoll;
  while (std::chrono::steady_clock::now() < until) CpuRelax();
}

bool SocketLink::LeadAsServer(ServingThread& self, bool keepLead) {
  for (bool routedAny = false;; routedAny = true) {
    Frame frame;
    std::string fault;
    // Reads what has arrived; once nothing more has, others watch again
    // (unless this thread keeps the lead to poll).
    const FrameReader::Status status = reader_->Read(socket_.Get(), frame, false, fault);
    Inbound work;
    switch (Take(status, frame, self, work, fault)) {
      case Routed::kIdle: {
        if (keepLead) return true;
        const Locked lock(*this);
        if (leader_ == &self) PassLead(routedAny);
        return false;
      }
      case Routed::kServe: Serve(work); return false;
      case Routed::kContinue: continue;
      default: return false;   // lost (a serving thread waits for no reply of its own)
    }
  }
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
      Write(header, std::move(result.reply));
    }
  } else if (!lost_) {
    ReportPeerFault(peer_, std::string(oneWay ? "one-way request" : "request") + " failed: " + result.error);
    if (!oneWay) {
      FrameHeader header;
      header.kind = FrameKind::kError;
      header.callId = frame.header.callId;
      WriteBytes(header, result.error.substr(0, kLongestReason));
    }
  }
  if (inbound.pooled) {
    const Locked lock(*this);
    --inService_;
  }
  inbound = Inbound{};
}

void SocketLink::AnswerBusy(const Frame& frame) {
  const std::string reason = "busy: all " + std::to_string(options_.servingThreads) +
                             " serving threads of the connection are in use";
  ReportPeerFault(peer_, std::string(frame.header.kind == FrameKind::kOneWay ? "one-way request dropped, "
                                                                               : "request refused, ") +
                             reason);
  if (frame.header.kind != FrameKind::kRequest) return;
  FrameHeader header;
  header.kind = FrameKind::kError;
  header.callId = frame.header.callId;
  WriteBytes(header, reason);
}

bool SocketLink::Write(const FrameHeader& header, std::shared_ptr<ByteStream> payload) {
  if (lost_) return false;
  Capture(header, payload->Data(), payload->Size(), false);
  std::string error;
  // A write fails when the peer has gone; its reading side reports what matters.
  if (writer_.Send(header, std::move(payload), error)) return true;
  Shutdown(std::string());
  return false;
}

bool SocketLink::WriteBytes(const FrameHeader& header, std::string bytes) {
  if (lost_) return false;
  Capture(header, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false);
  std::string error;
  if (writer_.Send(header, std::move(bytes), error)) return true;
  Shutdown(std::string());
  return false;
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
    const Locked lock(*this);
    if (lost_.exchange(true)) return;
    // Wakes whoever reads or writes the socket, and the idle serving threads.
    ::shutdown(socket_.Get(), SHUT_RDWR);
    writer_.Close();
    Wake();
    for (PendingCall* call : calls_) {
      std::lock_guard<std::mutex> waiterLock(call->waiter->mutex);
      call->waiter->wake.notify_all();
    }
    for (Seat* seat : followers_) {
      std::lock_guard<std::mutex> waiterLock(seat->waiter->mutex);
      seat->waiter->wake.notify_all();
    }
  }
  if (!fault.empty()) ReportPeerFault(peer_, fault + "; the connection is closed");
}

void SocketLink::TearDown() {
  if (const std::shared_ptr<SocketEnd> end = end_.lock()) end->LoseNow();
}

void SocketLink::JoinThreads() {
  std::vector<std::thread> running;
  {
    const Locked lock(*this);
    for (ServingThread& serving : threads_) {
      if (!serving.thread.joinable()) continue;
      if (serving.thread.get_id() == std::this_thread::get_id()) {
        serving.thread.detach();
      } else {
        running.push_back(std::move(serving.thread));
      }
    }
  }
  for (std::thread& thread : running) thread.join();
}

}  // namespace vemra::proglibs::conduit::detail
