#include "socket_link.h"

#include "socket_end.h"
#include "socket_report.h"

#include <vemra/proglibs/conduit/errors.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vemra::proglibs::conduit::detail {
namespace {

// An error reply carries at most this much of its reason.
constexpr std::size_t kLongestReason = 4096;

int MakeWakeFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw ConnectError(std::string("cannot make an event descriptor: ") + std::strerror(errno));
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
};

SocketLink::SocketLink(UniqueFd socket, std::unique_ptr<FrameReader> reader, std::string peer,
                       const LinkOptions& options)
    : socket_(std::move(socket)),
      wake_(MakeWakeFd()),
      reader_(std::move(reader)),
      peer_(std::move(peer)),
      options_(options) {
  reader_->SetFrameLimit(options_.frameLimit);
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

void SocketLink::Start(std::function<void()> first) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  if (!Spawn(Inbound{}, std::move(first))) {
    throw ConnectError("cannot start a thread for the connection with " + peer_);
  }
}

// ---------------------------------------------------------------------------
// Callers

std::shared_ptr<ByteStream> SocketLink::Call(ByteStream& request) {
  if (lost_) return nullptr;
  Waiter& waiter = ThisThreadWaiter();
  const std::uint64_t chain = CurrentChain() != 0 ? CurrentChain() : NewChain();
  const ChainScope chainScope(chain);
  PendingCall call;
  call.waiter = &waiter;
  call.isCall = true;
  BlockedInChain blocked(chain, waiter);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return nullptr;
    call.id = ++nextCallId_;
    calls_.push_back(&call);
  }
  FrameHeader header;
  header.kind = FrameKind::kRequest;
  header.callId = call.id;
  header.chainId = chain;
  Write(header, request);   // a failed write loses the link, which Await sees
  Await(call);

  bool tearDown = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto pending = std::find(calls_.begin(), calls_.end(), &call);
    if (pending != calls_.end()) calls_.erase(pending);
    if (call.following) RemoveFollower(call);
    if (leader_ == &call) PassLead();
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

  Frame reply;
  {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    if (!call.done) return nullptr;
    reply = std::move(call.reply);
  }
  if (reply.header.kind == FrameKind::kError) {
    const ByteStream& reason = *reply.payload;
    throw RemoteError(std::string(reinterpret_cast<const char*>(reason.Data()), reason.Size()));
  }
  return std::move(reply.payload);
}

bool SocketLink::Post(ByteStream& request) {
  if (lost_) return false;
  FrameHeader header;
  header.kind = FrameKind::kOneWay;
  return Write(header, request);
}

void SocketLink::Await(PendingCall& call) {
  Waiter& waiter = *call.waiter;
  for (;;) {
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
        std::lock_guard<std::mutex> lock(mutex_);
        if (call.following) RemoveFollower(call);
        if (leader_ == &call) PassLead();
        std::lock_guard<std::mutex> waiterLock(waiter.mutex);
        call.leadGiven = false;
      }
      work.link->Serve(work);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The reply may have come while this thread waited for the lock (done is
    // written under mutex_ as well).
    if (lost_ || call.done) return;
    if (leader_ == nullptr || leaderInPoll_) {
      // Nobody reads, or an idle serving thread only waits for a first byte:
      // this caller reads its own reply.
      leader_ = &call;
      leaderInPoll_ = false;
      if (call.following) RemoveFollower(call);
    }
    if (leader_ == &call) {
      {
        std::lock_guard<std::mutex> waiterLock(waiter.mutex);
        call.leadGiven = false;
      }
      lock.unlock();
      LeadAsCaller(call);
      continue;
    }
    if (!call.following) AddFollower(call);
    lock.unlock();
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
      std::lock_guard<std::mutex> lock(mutex_);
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
    if (status != FrameReader::Status::kFrame) {
      Shutdown(status == FrameReader::Status::kClosed ? std::string() : fault);
      return;
    }
    Inbound work;
    Routed routed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      routed = Route(frame, call, work, fault);
    }
    switch (routed) {
      case Routed::kContinue: continue;
      case Routed::kBusy: AnswerBusy(frame); continue;
      case Routed::kMine: return;
      case Routed::kServe: Serve(work); return;
      case Routed::kFault: Shutdown(fault); return;
    }
  }
}

// ---------------------------------------------------------------------------
// Routing and the lead

SocketLink::Routed SocketLink::Route(Frame& frame, Seat& self, Inbound& toServe, std::string& fault) {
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
      {
        std::lock_guard<std::mutex> lock(call->waiter->mutex);
        call->reply = std::move(frame);
        call->done = true;
        if (call != &self) call->waiter->wake.notify_all();
      }
      if (call != &self) return Routed::kContinue;
      PassLead();
      return Routed::kMine;
    }
    case FrameKind::kRequest:
    case FrameKind::kOneWay: {
      Inbound inbound{shared_from_this(), std::move(frame), false};
      if (inbound.frame.header.kind == FrameKind::kRequest) {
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
      if (!self.isCall) {
        toServe = std::move(inbound);
        PassLead();
        return Routed::kServe;
      }
      // A caller does not serve other chains: a slow request would hold up its own return.
      for (Seat* seat : followers_) {
        if (seat->isCall) continue;
        RemoveFollower(*seat);
        std::lock_guard<std::mutex> lock(seat->waiter->mutex);
        seat->waiter->inbox.push_back(std::move(inbound));
        seat->waiter->wake.notify_all();
        return Routed::kContinue;
      }
      if (Spawn(inbound)) return Routed::kContinue;
      --inService_;
      frame = std::move(inbound.frame);
      return Routed::kBusy;
    }
    case FrameKind::kHello:
    case FrameKind::kWelcome:
    case FrameKind::kRefusal: break;
  }
  fault = std::string("unexpected ") + KindName(frame.header.kind) + " frame after the handshake";
  return Routed::kFault;
}

void SocketLink::PassLead() {
  leader_ = nullptr;
  leaderInPoll_ = false;
  // A waiting caller first: it may read its own reply.
  for (Seat* seat : followers_) {
    if (seat->isCall) return GiveLead(*seat);
  }
  if (poller_ != nullptr) {
    // A serving thread still in poll() (a caller took the lead from it there)
    // reads when the next byte comes, without being woken now, unless bytes
    // already wait in the buffer. It goes before the idle threads so that
    // only one thread ever waits in poll().
    leader_ = poller_;
    leaderInPoll_ = true;
    if (reader_->HasBuffered()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
    }
    return;
  }
  if (!followers_.empty()) return GiveLead(*followers_.front());
  // Every serving thread is busy: one more reads (it takes the lead when it starts).
  if (!lost_) Spawn(Inbound{});
}

void SocketLink::GiveLead(Seat& seat) {
  RemoveFollower(seat);
  leader_ = &seat;
  std::lock_guard<std::mutex> lock(seat.waiter->mutex);
  seat.leadGiven = true;
  seat.waiter->wake.notify_all();
}

bool SocketLink::Spawn(Inbound work, std::function<void()> first) {
  std::vector<std::thread> finished;
  ReapFinished(finished);
  for (std::thread& thread : finished) thread.join();   // they no longer touch the link
  if (liveThreads_ >= options_.servingThreads + 1) return false;
  threads_.emplace_back();
  ServingThread& serving = threads_.back();
  try {
    // The work is copied into the thread, so on failure the caller still has it.
    serving.thread = std::thread(&SocketLink::ThreadMain, shared_from_this(), &serving, std::move(first), work);
  } catch (const std::system_error&) {
    threads_.pop_back();
    return false;
  }
  ++liveThreads_;
  return true;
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

void SocketLink::ThreadMain(std::shared_ptr<SocketLink> link, ServingThread* self, std::function<void()> first,
                            Inbound work) {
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
  if (work.link) link->Serve(work);
  work = Inbound{};
  link->ServeLoop(*self);
  std::lock_guard<std::mutex> lock(link->mutex_);
  self->finished = true;
}

void SocketLink::ServeLoop(ServingThread& self) {
  Waiter& waiter = *self.waiter;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (lost_) break;
    if (leader_ == nullptr) {
      leader_ = &self;
      leaderInPoll_ = false;
    }
    if (leader_ == &self) {
      lock.unlock();
      LeadAsServer(self);
      lock.lock();
      continue;
    }
    AddFollower(self);
    lock.unlock();
    Inbound work;
    bool woken = true;
    {
      std::unique_lock<std::mutex> waiterLock(waiter.mutex);
      woken = waiter.wake.wait_for(waiterLock, options_.idleTimeout, [&] {
        return self.leadGiven || !waiter.inbox.empty() || lost_.load();
      });
      if (!waiter.inbox.empty()) {
        work = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
      }
      self.leadGiven = false;   // leader_ says who leads
    }
    if (work.link) {
      // Whoever handed it took this thread off the followers.
      work.link->Serve(work);
      lock.lock();
      continue;
    }
    lock.lock();
    // An idle thread ends while another one that is not serving remains to read.
    if (!woken && self.following && !lost_ && liveThreads_ - inService_ > 1) {
      RemoveFollower(self);
      --liveThreads_;
      return;
    }
  }
  RemoveFollower(self);
  if (leader_ == &self) leader_ = nullptr;
  --liveThreads_;
  const bool tearDown = !tornDown_;
  tornDown_ = true;
  lock.unlock();
  if (tearDown) TearDown();
}

void SocketLink::LeadAsServer(ServingThread& self) {
  for (;;) {
    Frame frame;
    std::string fault;
    FrameReader::Status status;
    if (!reader_->HasBuffered()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (leader_ != &self || lost_) return;
        poller_ = &self;
        leaderInPoll_ = true;
      }
      pollfd waits[2] = {{socket_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (poll(waits, 2, -1) < 0 && errno != EINTR) {
        Shutdown(std::string("waiting for the socket failed: ") + std::strerror(errno));
        return;
      }
      if (waits[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_.Get(), &count, sizeof count);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        poller_ = nullptr;
        if (lost_) return;
        if (leader_ == nullptr) leader_ = &self;
        if (leader_ != &self) return;   // a caller took the lead meanwhile
        leaderInPoll_ = false;
      }
      status = reader_->Read(socket_.Get(), frame, false, fault);
      if (status == FrameReader::Status::kWouldBlock) continue;
    } else {
      status = reader_->Read(socket_.Get(), frame, true, fault);
    }
    if (status != FrameReader::Status::kFrame) {
      Shutdown(status == FrameReader::Status::kClosed ? std::string() : fault);
      return;
    }
    Inbound work;
    Routed routed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      routed = Route(frame, self, work, fault);
    }
    switch (routed) {
      case Routed::kContinue: continue;
      case Routed::kBusy: AnswerBusy(frame); continue;
      case Routed::kMine: return;   // a serving thread waits for no reply
      case Routed::kServe: Serve(work); return;
      case Routed::kFault: Shutdown(fault); return;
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
      Write(header, *result.reply);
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
    std::lock_guard<std::mutex> lock(mutex_);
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

bool SocketLink::Write(const FrameHeader& header, ByteStream& payload) {
  if (lost_) return false;
  std::string error;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    written = SendFrame(socket_.Get(), header, payload, error);
  }
  // A write fails when the peer has gone; its reading side reports what matters.
  if (!written) Shutdown(std::string());
  return written;
}

bool SocketLink::WriteBytes(const FrameHeader& header, const std::string& bytes) {
  if (lost_) return false;
  std::string error;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    written = SendFrame(socket_.Get(), header, bytes.data(), bytes.size(), error);
  }
  if (!written) Shutdown(std::string());
  return written;
}

void SocketLink::Shutdown(const std::string& fault) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_.exchange(true)) return;
    // Wakes whoever reads, polls or writes the socket.
    ::shutdown(socket_.Get(), SHUT_RDWR);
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
    std::lock_guard<std::mutex> lock(mutex_);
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
