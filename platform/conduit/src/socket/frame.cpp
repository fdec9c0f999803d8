#include "socket/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vemra::proglibs::conduit::detail {
namespace {

// Small frames are read through this buffer, several at a time when the peer
// sent several; a frame larger than it is read into its own message.
constexpr std::size_t kBufferSize = 64 * 1024;

void PutU32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void PutU64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t GetU32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::uint64_t GetU64(const unsigned char* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::string SocketFailure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

const char* KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kRequest: return "request";
    case FrameKind::kOneWay: return "one-way request";
    case FrameKind::kReply: return "reply";
    case FrameKind::kError: return "error reply";
    case FrameKind::kHello: return "hello";
    case FrameKind::kWelcome: return "welcome";
    case FrameKind::kRefusal: return "refusal";
    case FrameKind::kPing: return "ping";
    case FrameKind::kPong: return "pong";
  }
  return "unknown frame";
}

void EncodeHeader(const FrameHeader& header, unsigned char* out) {
  PutU32(out, header.length);
  out[4] = static_cast<unsigned char>(header.kind);
  out[5] = out[6] = out[7] = 0;
  PutU64(out + 8, header.callId);
  PutU64(out + 16, header.chainId);
}

bool AwaitReadable(Channel& channel, Clock::time_point deadline, std::string& failure) {
  for (;;) {
    if (channel.HasPending()) return true;
    // Rounded up, so that a time less than a millisecond away is waited for,
    // and one that has passed is not.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{channel.Descriptor(), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) continue;   // the clock decides: poll may come back a little early
    if (errno == EINTR) continue;
    failure = SocketFailure("waiting to read failed");
    return false;
  }
}

bool WriteFrameBy(Channel& channel, const FrameHeader& header, const void* data, std::size_t size,
                  Clock::time_point deadline, std::string& error) {
  unsigned char head[kFrameHeaderSize];
  FrameHeader complete = header;
  complete.length = static_cast<std::uint32_t>(size);
  EncodeHeader(complete, head);
  iovec parts[2] = {{head, kFrameHeaderSize}, {const_cast<void*>(data), size}};
  int count = size != 0 ? 2 : 1;
  iovec* next = parts;
  for (;;) {
    std::size_t moved = 0;
    const Channel::Io io = channel.Send(next, count, moved, error);
    if (io == Channel::Io::kFault || io == Channel::Io::kClosed) return false;
    while (count > 0 && moved >= next->iov_len) {
      moved -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<unsigned char*>(next->iov_base) + moved;
      next->iov_len -= moved;
    }
    if (count == 0 && channel.Backlog() == 0) return true;
    if (count == 0) next = nullptr;   // only the channel's own backlog is left
    if (io == Channel::Io::kWouldBlock) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (left <= 0) {
        error = "the peer took no bytes in time";
        return false;
      }
      pollfd wait{channel.Descriptor(), POLLOUT, 0};
      if (poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) {
        error = SocketFailure("waiting to write failed");
        return false;
      }
    }
  }
}

FrameReader::FrameReader(std::size_t frameLimit)
    : frameLimit_(frameLimit), buffer_(new unsigned char[kBufferSize]) {}

bool FrameReader::ParseHeader(FrameHeader& header, std::string& fault) const {
  const unsigned char* in = buffer_.get() + begin_;
  header.length = GetU32(in);
  const unsigned kind = in[4];
  header.callId = GetU64(in + 8);
  header.chainId = GetU64(in + 16);
  if (kind < static_cast<unsigned>(FrameKind::kRequest) || kind > static_cast<unsigned>(lastKind_)) {
    fault = "unknown frame kind " + std::to_string(kind);
    return false;
  }
  if (in[5] != 0 || in[6] != 0 || in[7] != 0) {
    fault = "malformed frame header (reserved bytes are not zero)";
    return false;
  }
  header.kind = static_cast<FrameKind>(kind);
  if (header.length > frameLimit_) {
    fault = "frame of " + std::to_string(header.length) + " bytes exceeds the limit of " +
            std::to_string(frameLimit_) + " bytes";
    return false;
  }
  return true;
}

bool FrameReader::HasFrame() const {
  if (large_) return false;
  const std::size_t buffered = end_ - begin_;
  if (buffered < kFrameHeaderSize) return false;
  return kFrameHeaderSize + GetU32(buffer_.get() + begin_) <= buffered ||
         kFrameHeaderSize + static_cast<std::size_t>(GetU32(buffer_.get() + begin_)) > kBufferSize;
}

FrameReader::Wait FrameReader::RestOfFrame(Wait wait) {
  if (!frameDue_) frameDue_ = Clock::now() + frameTimeout_;
  if (wait.mode == Wait::kUntil && wait.until < *frameDue_) return wait;
  if (wait.mode == Wait::kNo && wait.restBy != Clock::time_point{} && wait.restBy < *frameDue_) {
    return Wait::Until(wait.restBy);
  }
  return Wait::Until(*frameDue_);
}

FrameReader::Status FrameReader::RestMissing(std::size_t received, std::size_t length, std::string& fault) {
  // The reader's own time ran out first: the frame waits for the next read.
  if (frameDue_ && Clock::now() < *frameDue_ && (!deadline_ || Clock::now() < *deadline_)) return Status::kWouldBlock;
  fault = "the rest of a frame did not arrive in time (" + std::to_string(received) +
          (length != 0 ? " of " + std::to_string(length) : std::string()) + " bytes came)";
  return Status::kFault;
}

FrameReader::Fill FrameReader::Receive(Channel& channel, unsigned char* into, std::size_t size, Wait wait,
                                       std::size_t& got, std::string& fault) {
  if (deadline_ && (wait.mode != Wait::kUntil || *deadline_ < wait.until)) wait = Wait::Until(*deadline_);
  for (;;) {
    // A wait without end is the channel's own (one system call for a read
    // that blocks); one with a time limit polls first.
    const Channel::Io io = channel.Receive(into, size, wait.mode == Wait::kForever, got, fault);
    switch (io) {
      case Channel::Io::kDone: CountReceived(got); return Fill::kSome;
      case Channel::Io::kClosed: return Fill::kClosed;
      case Channel::Io::kFault: return Fill::kFault;
      case Channel::Io::kWouldBlock: break;
    }
    if (wait.mode == Wait::kNo) return Fill::kWouldBlock;
    std::string failure;
    if (!AwaitReadable(channel, wait.until, failure)) {
      if (!failure.empty()) {
        fault = failure;
        return Fill::kFault;
      }
      return Fill::kWouldBlock;
    }
  }
}

bool FrameReader::Prefetch(Channel& channel, bool busy) {
  if (HasFrame()) return true;
  // The last read took less than it had room for: the socket held no more
  // then, and on a connection that is not busy a look now would most likely
  // find nothing (one system call saved on each of its requests). On a busy
  // one the next request is often on its way already.
  if (!busy && drained_ && !channel.HasPending()) return false;
  std::string ignored;
  return FillBuffer(channel, Wait::No(), ignored) == Fill::kSome && HasFrame();
}

FrameReader::Fill FrameReader::FillBuffer(Channel& channel, Wait wait, std::string& fault) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == kBufferSize || (begin_ > kBufferSize / 2)) {
    // Keep the start of the pending frame at the front so it can grow to a full buffer.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::size_t got = 0;
  const std::size_t room = kBufferSize - end_;
  const Fill fill = Receive(channel, buffer_.get() + end_, room, wait, got, fault);
  end_ += got;
  drained_ = fill == Fill::kSome && got < room;
  return fill;
}

FrameReader::Status FrameReader::Read(Channel& channel, Frame& frame, Wait wait, std::string& fault) {
  if (large_) return ReadLarge(channel, frame, wait, fault);
  for (;;) {
    const std::size_t buffered = end_ - begin_;
    if (buffered >= kFrameHeaderSize) {
      FrameHeader header;
      if (!ParseHeader(header, fault)) return Status::kFault;
      const std::size_t total = kFrameHeaderSize + header.length;
      if (total <= buffered) {
        frame.header = header;
        frame.payload = std::make_shared<ByteStream>(buffer_.get() + begin_ + kFrameHeaderSize, header.length);
        begin_ += total;
        frameDue_.reset();
        return Status::kFrame;
      }
      if (total > kBufferSize) {
        BeginLarge(header);
        return ReadLarge(channel, frame, wait, fault);
      }
    }
    // Once a frame has begun, the rest of it is waited for, within the frame time.
    const Fill fill = FillBuffer(channel, buffered != 0 ? RestOfFrame(wait) : wait, fault);
    switch (fill) {
      case Fill::kSome: break;
      case Fill::kWouldBlock:
        if (buffered == 0) {
          // The caller's own time ran out, or (the handshake's) the reader's.
          if (!deadline_ || Clock::now() < *deadline_) return Status::kWouldBlock;
          fault = "no frame arrived in time";
          return Status::kFault;
        }
        return RestMissing(buffered, 0, fault);
      case Fill::kClosed:
        if (buffered == 0) return Status::kClosed;
        fault = "connection closed in the middle of a frame (" + std::to_string(buffered) + " bytes of it arrived)";
        return Status::kFault;
      case Fill::kFault: return Status::kFault;
    }
  }
}

FrameReader::Status FrameReader::ReadAvailable(Channel& channel, Frame& frame, std::string& fault) {
  for (;;) {
    const std::size_t buffered = end_ - begin_;
    if (buffered >= kFrameHeaderSize) {
      FrameHeader header;
      if (!ParseHeader(header, fault)) return Status::kFault;
      const std::size_t total = kFrameHeaderSize + header.length;
      if (total > kBufferSize) {
        fault = "a frame of " + std::to_string(header.length) + " bytes is too large here";
        return Status::kFault;
      }
      if (total <= buffered) {
        frame.header = header;
        frame.payload = std::make_shared<ByteStream>(buffer_.get() + begin_ + kFrameHeaderSize, header.length);
        begin_ += total;
        return Status::kFrame;
      }
    }
    switch (FillBuffer(channel, Wait::No(), fault)) {
      case Fill::kSome: break;
      case Fill::kWouldBlock: return Status::kWouldBlock;
      case Fill::kClosed:
        if (buffered == 0) return Status::kClosed;
        fault = "connection closed in the middle of a frame (" + std::to_string(buffered) + " bytes of it arrived)";
        return Status::kFault;
      case Fill::kFault: return Status::kFault;
    }
  }
}

void FrameReader::BeginLarge(const FrameHeader& header) {
  const std::size_t length = header.length;
  const std::size_t received = end_ - begin_ - kFrameHeaderSize;
  const std::size_t capacity = std::min(length, std::max(2 * kBufferSize, 2 * received));
  large_ = std::make_shared<ByteStream>(capacity);
  std::memcpy(large_->MutableData(), buffer_.get() + begin_ + kFrameHeaderSize, received);
  largeHeader_ = header;
  largeReceived_ = received;
  begin_ = end_ = 0;
}

FrameReader::Status FrameReader::ReadLarge(Channel& channel, Frame& frame, Wait wait, std::string& fault) {
  const std::size_t length = largeHeader_.length;
  while (largeReceived_ < length) {
    std::size_t capacity = large_->Capacity();
    if (largeReceived_ == capacity) {
      capacity = std::min(length, 2 * capacity);
      auto larger = std::make_shared<ByteStream>(capacity);
      std::memcpy(larger->MutableData(), large_->Data(), largeReceived_);
      large_ = std::move(larger);
    }
    std::size_t got = 0;
    switch (Receive(channel, large_->MutableData() + largeReceived_, capacity - largeReceived_, RestOfFrame(wait), got,
                    fault)) {
      case Fill::kSome: largeReceived_ += got; continue;
      case Fill::kWouldBlock: {
        const Status status = RestMissing(largeReceived_, length, fault);
        if (status == Status::kFault) large_.reset();
        return status;
      }
      case Fill::kClosed:
        fault = "connection closed in the middle of a frame (" + std::to_string(largeReceived_) + " of " +
                std::to_string(length) + " bytes arrived)";
        large_.reset();
        return Status::kFault;
      case Fill::kFault: large_.reset(); return Status::kFault;
    }
  }
  large_->SetSize(length);
  frame.header = largeHeader_;
  frame.payload = std::move(large_);
  large_.reset();
  largeReceived_ = 0;
  frameDue_.reset();
  return Status::kFrame;
}

}  // namespace vemra::proglibs::conduit::detail
