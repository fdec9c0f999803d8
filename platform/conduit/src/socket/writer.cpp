#include "socket/writer.h"

#include <limits.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vemra::proglibs::conduit::detail {
namespace {

// At most this many parts go to one system call.
constexpr std::size_t kMostParts = std::min<std::size_t>(IOV_MAX, 128);

// What the connection sends on its own account, counted in the backlog:
// answers to what the peer sent.
bool IsReply(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kError || kind == FrameKind::kPong;
}

// What a queued frame costs besides its bytes (its place in the queue, its
// message object): counted with the backlog, so that many small replies are
// bounded by what they take, not only by their bytes.
constexpr std::size_t kFrameCost = 160;

}  // namespace

FrameWriter::Pending FrameWriter::Prepare(const FrameHeader& header, std::shared_ptr<ByteStream> payload,
                                          std::string bytes) {
  Pending pending;
  FrameHeader complete = header;
  pending.isReply = IsReply(header.kind);
  pending.isPong = header.kind == FrameKind::kPong;
  if (payload) {
    complete.length = static_cast<std::uint32_t>(payload->Size());
    if (payload->HeadroomSize() >= kFrameHeaderSize) {
      EncodeHeader(complete, payload->MutableData() - kFrameHeaderSize);
      pending.headerInHeadroom = true;
    } else {
      EncodeHeader(complete, pending.header);
    }
    pending.payload = std::move(payload);
  } else {
    complete.length = static_cast<std::uint32_t>(bytes.size());
    EncodeHeader(complete, pending.header);
    pending.bytes = std::move(bytes);
  }
  pending.size = kFrameHeaderSize + complete.length;
  pending.cost = pending.size + kFrameCost;
  return pending;
}

std::optional<std::chrono::steady_clock::time_point> FrameWriter::BlockedSince() const {
  const std::int64_t since = blockedSince_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

bool FrameWriter::Send(const FrameHeader& header, std::shared_ptr<ByteStream> payload, Wait wait,
                       std::string& error, Until until) {
  return Enqueue(Prepare(header, std::move(payload), {}), wait, error, until);
}

bool FrameWriter::Send(const FrameHeader& header, std::string bytes, Wait wait, std::string& error) {
  return Enqueue(Prepare(header, nullptr, std::move(bytes)), wait, error);
}

bool FrameWriter::Enqueue(Pending&& pending, Wait wait, std::string& error, Until until) {
  {
    ShortGuard lock(mutex_);
    if (closed_) return false;
    // A reply that may wait waits while the replies before it are over their bound.
    // One that may wait only until a time is queued over the bound once that has passed.
    if (pending.isReply && wait == Wait::kYes && AwaitReplyRoomLocked(error, until) == Room::kFailed) return false;
    if (pending.isReply) replyBacklog_.fetch_add(pending.cost, std::memory_order_relaxed);
    if (pending.isPong) pongs_.fetch_add(1, std::memory_order_acq_rel);
    if (queue_.capacity() == 0) queue_.reserve(16);
    queue_.push_back(std::move(pending));
    if (writing_) return true;   // the writer takes it along
    if (wait == Wait::kQueue) {
      // Left for a thread of the connection to write (it is sent one).
      stalled_.store(true, std::memory_order_release);
      return true;
    }
    writing_ = true;
  }
  return WriteQueued(wait, error, until);
}

void FrameWriter::Uncount(const std::vector<Pending>& frames) {
  unsigned pongs = 0;
  for (const Pending& pending : frames) pongs += pending.isPong ? 1 : 0;
  if (pongs != 0) pongs_.fetch_sub(pongs, std::memory_order_acq_rel);
}

FrameWriter::Room FrameWriter::AwaitReplyRoom(std::string& error, Until until) {
  ShortGuard lock(mutex_);
  return AwaitReplyRoomLocked(error, until);
}

FrameWriter::Room FrameWriter::AwaitReplyRoomLocked(std::string& error, Until until) {
  while (!closed_ && (replyBacklog_.load() > limits_.replyBacklog || channel_.OverBacklog())) {
    if (until && std::chrono::steady_clock::now() >= *until) return Room::kUntilPassed;
    // When nobody writes the replies before, this thread writes them itself.
    if (!writing_) {
      writing_ = true;
      mutex_.unlock();
      const bool written = WriteQueued(Wait::kYes, error, until);
      mutex_.lock();
      if (!written) return Room::kFailed;
      continue;
    }
    ++roomWaiters_;
    const auto roomOrEnd = [&]() REQUIRES(mutex_) {
      return closed_ || !writing_ || (replyBacklog_.load() <= limits_.replyBacklog && !channel_.OverBacklog());
    };
    if (until) {
      roomMade_.WaitUntil(mutex_, *until, roomOrEnd);
    } else {
      roomMade_.Wait(mutex_, roomOrEnd);
    }
    --roomWaiters_;
  }
  return closed_ ? Room::kFailed : Room::kMade;
}

bool FrameWriter::Flush(std::string& error) {
  {
    ShortGuard lock(mutex_);
    if (closed_) return false;
    if (writing_ || !stalled_.load()) return true;
    writing_ = true;
  }
  return WriteQueued(Wait::kYes, error);
}

void FrameWriter::Close() {
  std::vector<Pending> dropped;
  bool takeRole = false;
  {
    ShortGuard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    for (const Pending& pending : dropped) dropped_.fetch_add(pending.size, std::memory_order_relaxed);
    if (!writing_) takeRole = writing_ = true;
    stalled_.store(false);
  }
  Uncount(dropped);
  roomMade_.NotifyAll();
  if (!takeRole) return;   // the writer sees closed_ and drops its batch itself
  Uncount(batch_);
  batch_.clear();
  parts_.clear();
  batchNext_ = partNext_ = 0;
  ShortGuard lock(mutex_);
  writing_ = false;
}

void FrameWriter::Fail(const std::string& error) {
  (void)error;   // the caller reports it; the connection is lost either way
  std::vector<Pending> dropped;
  {
    ShortGuard lock(mutex_);
    closed_ = true;
    writing_ = false;
    dropped.swap(queue_);
    stalled_.store(false);
  }
  for (const Pending& pending : dropped) dropped_.fetch_add(pending.size, std::memory_order_relaxed);
  for (const Pending& pending : batch_) dropped_.fetch_add(pending.size, std::memory_order_relaxed);
  Uncount(dropped);
  Uncount(batch_);
  batch_.clear();
  parts_.clear();
  batchNext_ = partNext_ = 0;
  roomMade_.NotifyAll();
}

void FrameWriter::GatherParts() {
  parts_.clear();
  partNext_ = 0;
  for (; batchNext_ < batch_.size() && parts_.size() + 2 <= kMostParts; ++batchNext_) {
    Pending& pending = batch_[batchNext_];
    if (pending.headerInHeadroom) {
      ByteStream& payload = *pending.payload;
      parts_.push_back({payload.MutableData() - kFrameHeaderSize, kFrameHeaderSize + payload.Size()});
      continue;
    }
    parts_.push_back({pending.header, kFrameHeaderSize});
    if (pending.payload && pending.payload->Size() != 0) {
      parts_.push_back({pending.payload->MutableData(), pending.payload->Size()});
    } else if (!pending.bytes.empty()) {
      parts_.push_back({pending.bytes.data(), pending.bytes.size()});
    }
  }
}

FrameWriter::Room FrameWriter::AwaitRoom(std::chrono::steady_clock::time_point lastProgress, Until until,
                                         std::string& error) {
  const auto stalled = lastProgress + limits_.stallTimeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalled - now).count();
    if (left <= 0) {
      error = "the peer took no bytes for " + std::to_string(limits_.stallTimeout.count()) + " ms";
      return Room::kFailed;
    }
    long long wait = left;
    if (until) {
      if (now >= *until) return Room::kUntilPassed;
      wait = std::min<long long>(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
    }
    pollfd writable{channel_.Descriptor(), POLLOUT, 0};
    const int ready = poll(&writable, 1, static_cast<int>(std::min<long long>(wait, 1 << 30)));
    if (ready > 0) return Room::kMade;
    if (ready < 0 && errno != EINTR) {
      error = std::string("waiting to write failed: ") + std::strerror(errno);
      return Room::kFailed;
    }
  }
}

// The batch is out: its payloads go, its replies leave the backlog, and the
// next batch is what was queued meanwhile. False when there is none (the
// role is given up; `open` says whether the writer still works).
bool FrameWriter::NextBatch(bool& open) {
  std::size_t replyBytes = 0;
  for (const Pending& pending : batch_) replyBytes += pending.isReply ? pending.cost : 0;
  Uncount(batch_);
  batch_.clear();
  batchNext_ = 0;
  parts_.clear();
  partNext_ = 0;
  bool wake = false;
  {
    ShortGuard lock(mutex_);
    if (replyBytes != 0) {
      replyBacklog_.fetch_sub(replyBytes, std::memory_order_relaxed);
      wake = roomWaiters_ > 0;
    }
    if (closed_ || queue_.empty()) {
      writing_ = false;
      stalled_.store(false, std::memory_order_release);
      open = !closed_;
      if (wake || roomWaiters_ > 0) roomMade_.NotifyAll();
      return false;
    }
    batch_.swap(queue_);
  }
  if (wake) roomMade_.NotifyAll();
  return true;
}

// One system call's worth: parts of the batch, or (with none left) what the
// channel holds itself.
FrameWriter::Sent FrameWriter::SendSome(std::string& error) {
  Sent sent;
  const bool partsLeft = partNext_ < parts_.size();
  std::size_t moved = 0;
  const int count = static_cast<int>(std::min(parts_.size() - partNext_, kMostParts));
  const Channel::Io io = channel_.Send(partsLeft ? &parts_[partNext_] : nullptr, partsLeft ? count : 0, moved, error);
  if (io == Channel::Io::kFault || io == Channel::Io::kClosed) {
    sent.failed = true;
    return sent;
  }
  sent.progressed = moved > 0;
  sent.blocked = io == Channel::Io::kWouldBlock;
  while (partNext_ < parts_.size() && moved >= parts_[partNext_].iov_len) {
    moved -= parts_[partNext_].iov_len;
    ++partNext_;
  }
  if (partNext_ < parts_.size()) {
    parts_[partNext_].iov_base = static_cast<unsigned char*>(parts_[partNext_].iov_base) + moved;
    parts_[partNext_].iov_len -= moved;
  }
  if (sent.progressed) {
    blockedSince_.store(0, std::memory_order_relaxed);
  } else if (sent.blocked && blockedSince_.load(std::memory_order_relaxed) == 0) {
    blockedSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return sent;
}

// A writer that may not wait leaves what the channel did not take for the
// next writer that may (the connection sends one).
bool FrameWriter::LeaveStalled(const std::string& error) {
  {
    ShortGuard lock(mutex_);
    if (!closed_) {
      writing_ = false;
      stalled_.store(true, std::memory_order_release);
      if (roomWaiters_ > 0) roomMade_.NotifyAll();
      return true;
    }
  }
  Fail(error);
  return false;
}

// The writer: sends batches until the queue is empty. Each batch holds only
// frames of threads that queued while the previous batch was written, so the
// writer is held up by no more than the connection's own traffic.
bool FrameWriter::WriteQueued(Wait wait, std::string& error, Until until) {
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (partNext_ == parts_.size()) {
      if (batchNext_ < batch_.size()) {
        GatherParts();
        continue;
      }
      bool open = true;
      if (channel_.Backlog() == 0 && !NextBatch(open)) return open;
      if (partNext_ < parts_.size() || batchNext_ < batch_.size()) continue;
    }
    const Sent sent = SendSome(error);
    if (sent.failed) {
      Fail(error);
      return false;
    }
    if (sent.progressed) lastProgress = std::chrono::steady_clock::now();
    if (!sent.blocked) continue;
    if (wait != Wait::kYes) return LeaveStalled(error);
    switch (AwaitRoom(lastProgress, until, error)) {
      case Room::kMade: break;
      case Room::kUntilPassed: return LeaveStalled(error);   // the rest is for a thread that may wait
      case Room::kFailed: Fail(error); return false;
    }
  }
}

}  // namespace vemra::proglibs::conduit::detail
