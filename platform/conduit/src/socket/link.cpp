#include "socket/link.h"

#include "call_deadline.h"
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
#include <thread>

namespace vemra::proglibs::conduit::detail {
namespace {

// An error reply carries at most this much of its reason.
constexpr std::size_t kLongestReason = 4096;
// After this many more frames that the reader could do nothing with than
// frames that gave it work,
// it pauses for a while (MayRead).
constexpr std::uint32_t kMostFruitlessFrames = 64;
constexpr std::chrono::milliseconds kFruitlessPause{20};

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
  link_.mutex_.unlock();
  locked_ = false;
  // Without the lock: the system calls and the wake-ups.
  if (effects_.armChanged) link_.watch_->Apply();
  if (effects_.wakeIdle) link_.watch_->WakeIdle();
  effects_ = Lead::Effects{};
  for (std::size_t i = 0; i < wakeCount_; ++i) Notify(*wakes_[i]);
  wakeCount_ = 0;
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
      busyChain_(Reason("busy: " + std::to_string(kMostInChainInbox) +
                        " requests of this call chain wait for its thread already")),
      writer_(*channel_, options.writer),
      pool_(options.servingThreads) {
  reader_->SetFrameLimit(options_.frameLimit);
  reader_->SetFrameTimeout(options_.frameTimeout);
  if (options_.network) reader_->AllowLivenessFrames();
  calls_.reserve(16);
  SharedWatch::SetIdleTimeout(options_.idleTimeout);
}

SocketLink::~SocketLink() {
  // A peer that read nothing may
  // have left much unsent: the allocator is asked to give it back to the
  // system, or the process would keep it for good.
  if (writer_.Dropped() > (std::size_t{1} << 20)) malloc_trim(0);
}

void SocketLink::Attach(const std::weak_ptr<SocketEnd>& end) { end_ = end; }

void SocketLink::Start(std::function<void()> first) {
  {
    ShortGuard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // The peer may have sent requests right behind its handshake: no new
  // byte will announce them. Looked at before the socket is armed, while
  // no other thread may read.
  const bool buffered = reader_->HasBuffered() || channel_->HasPending();
  // From here on the socket's events come to this link; no thread is
  // started for it, the process's watch holds it.
  watch_->Bind(weak_from_this());
  Locked lock(*this);
  first_ = std::move(first);
  // A connect hook runs on a thread of the watch.
  if (buffered) {
    lead_.BytesBuffered(lock.effects());
  } else if (first_) {
    lead_.RequestWake(lock.effects());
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
  // Its answer: the reply, or the error for a request that failed.
  const bool failed = !result.reply;
  if (failed && !lost_) {
    ReportPeerFault(peer_, std::string(oneWay ? "one-way request" : "request") + " failed: " + result.error);
  }
  const bool answers = !oneWay && !(failed && lost_);
  // Room for the answer first, with the request's share still held: the
  // requests of a peer that reads no replies stay counted, and past the
  // bounds it is refused. The share goes back before the answer is written,
  // because the peer may send its next request the moment it has this one.
  // A caller serving its own chain waits for room no longer than its call
  // may wait: past that its answer is queued over the bound.
  FrameWriter::Room room = FrameWriter::Room::kMade;
  std::string roomError;
  if (answers && !lost_ && writer_.OverBacklog()) room = writer_.AwaitReplyRoom(roomError, OuterDeadline());
  Answered(inbound);
  if (room == FrameWriter::Room::kFailed) {
    Shutdown(roomError.empty() ? std::string() : "it reads none of its replies: " + roomError);
  } else if (answers) {
    FrameHeader header;
    header.kind = failed ? FrameKind::kError : FrameKind::kReply;
    header.callId = frame.header.callId;
    if (failed) {
      WriteBytes(header, result.error.substr(0, kLongestReason), FrameWriter::Wait::kNo);
    } else {
      Write(header, std::move(result.reply), FrameWriter::Wait::kNo);
    }
  }
  inbound = Inbound{};
}

void SocketLink::Refuse(Inbound& inbound, const std::string& reason) {
  if (inbound.frame.header.kind == FrameKind::kRequest && !lost_) {
    FrameHeader header;
    header.kind = FrameKind::kError;
    header.callId = inbound.frame.header.callId;
    WriteBytes(header, reason.substr(0, kLongestReason), FrameWriter::Wait::kNo);
  }
  inbound.frame.payload.reset();
  Answered(inbound);
  inbound = Inbound{};
}

bool SocketLink::MayRead(Deadline until, bool servingThread) {
  if (fruitless_ >= kMostFruitlessFrames) {
    fruitless_ = 0;
    ReportPeerFault(peer_, "sends frame after frame that cannot be served; its connection is not read for " +
                               std::to_string(kFruitlessPause.count()) + " ms");
    auto pause = Clock::now() + kFruitlessPause;
    if (until && *until < pause) pause = *until;
    // A serving thread that pauses counts as idle meanwhile: no other is
    // started to stand in for it.
    if (servingThread) {
      Locked lock(*this);
      pool_.Back();
    }
    // In slices, so that a lost connection ends the pause.
    while (!lost_ && Clock::now() < pause) {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause - Clock::now(), std::chrono::milliseconds(2)));
    }
    if (servingThread) {
      Locked lock(*this);
      pool_.Busy();
    }
    if (lost_) return false;
  }
  if (!writer_.OverBacklog()) return true;
  // What the channel queued of its own (TLS: answers to key updates) is
  // past its bound: no frame of ours waits that would tell whether the peer
  // still takes bytes, so reading stops at once until it has taken some.
  if (channel_->OverBacklog()) flooding_ = true;
  // Over the bound, but the peer still reads (or only just stopped): go on.
  // Waiting for it only once it has read nothing for a while keeps two peers
  // that are both busy writing to each other from both waiting for good.
  const auto blocked = writer_.BlockedSince();
  const auto grace = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), options_.writer.stallTimeout / 4);
  if (!flooding_.exchange(false) && (!blocked || Clock::now() - *blocked < grace)) return true;
  ReportPeerFault(peer_, "reads no more of its requests for now: " + std::to_string(writer_.ReplyBacklog()) +
                             " bytes of replies wait for it to read them");
  std::string error;
  switch (writer_.AwaitReplyRoom(error, until)) {
    case FrameWriter::Room::kMade: return true;
    case FrameWriter::Room::kUntilPassed:
      // The caller's time is up; what it left queued is for a serving thread.
      if (writer_.Stalled()) WantFlush();
      return false;
    case FrameWriter::Room::kFailed: break;
  }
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
  if (writer_.OverBacklog()) flooding_ = true;
}

bool SocketLink::Write(const FrameHeader& header, std::shared_ptr<ByteStream> payload, FrameWriter::Wait wait,
                       Deadline until) {
  if (lost_) return false;
  Capture(header, payload->Data(), payload->Size(), false);
  std::string error;
  // A write fails when the peer has gone; its reading side reports what matters.
  if (!writer_.Send(header, std::move(payload), wait, error, until)) {
    Shutdown(std::string());
    return false;
  }
  // Left queued by a writer that could not wait (or not so long): a serving
  // thread is sent to write it.
  if ((wait != FrameWriter::Wait::kYes || until) && writer_.Stalled()) WantFlush();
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
  if (wait != FrameWriter::Wait::kYes && writer_.Stalled()) WantFlush();
  return true;
}

// ---------------------------------------------------------------------------
// Liveness (network connections; socket/liveness.h keeps the time)

bool SocketLink::QueuePing() {
  FrameHeader ping;
  ping.kind = FrameKind::kPing;
  return WriteBytes(ping, std::string(), FrameWriter::Wait::kQueue);
}

void SocketLink::WantFlush() {
  Locked lock(*this);
  if (lost_ || flushWanted_) return;
  flushWanted_ = true;
  if (!lead_.HasSpinners()) lead_.RequestWake(lock.effects());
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
    // Wakes every caller, following or not, and asks the watch for a thread
    // to empty the tables and run the loss hooks; when the end itself goes
    // (Close) there is nothing left for one to do.
    if (!joined_) lead_.RequestWake(lock.effects(), true);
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

void SocketLink::Close() {
  {
    ShortGuard lock(mutex_);
    joined_ = true;
  }
  Shutdown(std::string());
  JoinThreads();
}

void SocketLink::JoinThreads() {
  ShortGuard lock(mutex_);
  joined_ = true;
  // A thread serving this connection may be the one whose end goes.
  const unsigned own = ServesThisThread() ? 1 : 0;
  threadsLeft_.Wait(mutex_, [&]() REQUIRES(mutex_) { return pool_.Live() <= own; });
  // No thread comes any more to drop what waits to be served: its share of
  // the process's budget goes back here.
  for (const std::size_t bytes : pool_.DropQueued()) Unhold(bytes);
}

}  // namespace vemra::proglibs::conduit::detail
