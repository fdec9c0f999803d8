#include "socket/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

bool SendAll(int fd, iovec* parts, int count, std::string& error) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error = SocketFailure("write failed");
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

const char* KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kRequest: return "request";
    case FrameKind::kOneWay: return "one-way request";
    case FrameKind::kReply: return "reply";
    case FrameKind::kError: return "error reply";
    case FrameKind::kHello: return "hello";
    case FrameKind::kWelcome: return "welcome";
    case FrameKind::kRefusal: return "refusal";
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

bool SendFrame(int fd, const FrameHeader& header, ByteStream& payload, std::string& error) {
  FrameHeader complete = header;
  complete.length = static_cast<std::uint32_t>(payload.Size());
  if (payload.HeadroomSize() >= kFrameHeaderSize) {
    unsigned char* start = payload.MutableData() - kFrameHeaderSize;
    EncodeHeader(complete, start);
    iovec whole{start, kFrameHeaderSize + payload.Size()};
    return SendAll(fd, &whole, 1, error);
  }
  return SendFrame(fd, complete, payload.Data(), payload.Size(), error);
}

bool SendFrame(int fd, const FrameHeader& header, const void* data, std::size_t size, std::string& error) {
  unsigned char head[kFrameHeaderSize];
  FrameHeader complete = header;
  complete.length = static_cast<std::uint32_t>(size);
  EncodeHeader(complete, head);
  iovec parts[2] = {{head, kFrameHeaderSize}, {const_cast<void*>(data), size}};
  return SendAll(fd, parts, size != 0 ? 2 : 1, error);
}

FrameReader::FrameReader(std::size_t frameLimit)
    : frameLimit_(frameLimit), buffer_(new unsigned char[kBufferSize]) {}

bool FrameReader::ParseHeader(FrameHeader& header, std::string& fault) const {
  const unsigned char* in = buffer_.get() + begin_;
  header.length = GetU32(in);
  const unsigned kind = in[4];
  header.callId = GetU64(in + 8);
  header.chainId = GetU64(in + 16);
  if (kind < static_cast<unsigned>(FrameKind::kRequest) || kind > static_cast<unsigned>(FrameKind::kRefusal)) {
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
  const std::size_t buffered = end_ - begin_;
  if (buffered < kFrameHeaderSize) return false;
  return kFrameHeaderSize + GetU32(buffer_.get() + begin_) <= buffered ||
         kFrameHeaderSize + static_cast<std::size_t>(GetU32(buffer_.get() + begin_)) > kBufferSize;
}

bool FrameReader::AwaitReadable(int fd, std::string& fault) const {
  if (!deadline_) return true;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                            std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)))
                                       : 0;
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    fault = ready == 0 ? std::string("no complete frame arrived in time") : SocketFailure("waiting to read failed");
    return false;
  }
}

bool FrameReader::Prefetch(int fd) {
  if (HasFrame()) return true;
  std::string ignored;
  return FillBuffer(fd, false, ignored) == Fill::kSome && HasFrame();
}

FrameReader::Fill FrameReader::FillBuffer(int fd, bool wait, std::string& fault) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == kBufferSize || (begin_ > kBufferSize / 2)) {
    // Keep the start of the pending frame at the front so it can grow to a full buffer.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    if (wait && !AwaitReadable(fd, fault)) return Fill::kFault;
    const ssize_t got = recv(fd, buffer_.get() + end_, kBufferSize - end_, wait ? 0 : MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return Fill::kSome;
    }
    if (got == 0) return Fill::kClosed;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::kWouldBlock;
    fault = SocketFailure("read failed");
    return Fill::kFault;
  }
}

FrameReader::Status FrameReader::Read(int fd, Frame& frame, bool wait, std::string& fault) {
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
        return Status::kFrame;
      }
      if (total > kBufferSize) return ReadLarge(fd, header, frame, fault);
    }
    // Once a frame has begun, the rest of it is waited for.
    const Fill fill = FillBuffer(fd, wait || buffered != 0, fault);
    switch (fill) {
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

FrameReader::Status FrameReader::ReadLarge(int fd, const FrameHeader& header, Frame& frame, std::string& fault) {
  const std::size_t length = header.length;
  std::size_t received = end_ - begin_ - kFrameHeaderSize;
  // Grows by doubling from what arrived, so the peer's length field alone
  // never makes this side allocate; the last step has the exact size.
  std::size_t capacity = std::min(length, std::max(2 * kBufferSize, 2 * received));
  auto message = std::make_shared<ByteStream>(capacity);
  std::memcpy(message->MutableData(), buffer_.get() + begin_ + kFrameHeaderSize, received);
  begin_ = end_ = 0;
  while (received < length) {
    if (received == capacity) {
      capacity = std::min(length, 2 * capacity);
      auto larger = std::make_shared<ByteStream>(capacity);
      std::memcpy(larger->MutableData(), message->Data(), received);
      message = std::move(larger);
    }
    if (!AwaitReadable(fd, fault)) return Status::kFault;
    const ssize_t got = recv(fd, message->MutableData() + received, capacity - received, 0);
    if (got > 0) {
      received += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    fault = got == 0 ? "connection closed in the middle of a frame (" + std::to_string(received) + " of " +
                           std::to_string(length) + " bytes arrived)"
                     : SocketFailure("read failed");
    return Status::kFault;
  }
  message->SetSize(length);
  frame.header = header;
  frame.payload = std::move(message);
  return Status::kFrame;
}

}  // namespace vemra::proglibs::conduit::detail
