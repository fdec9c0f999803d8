#include "support/raw_wire.h"

// The transport's own constants, to check the hand-written ones against.
#include "socket/frame.h"
#include "socket/handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace wire = vemra::proglibs::conduit::detail;
static_assert(kRawHeaderSize == wire::kFrameHeaderSize, "the frame header's size");
static_assert(kRawMagic == wire::kHandshakeMagic, "the handshake's magic number");
static_assert(kRawVersion == wire::kProtocolVersion, "the runtime protocol version");
static_assert(kRawRequest == static_cast<std::uint8_t>(wire::FrameKind::kRequest) &&
                  kRawOneWay == static_cast<std::uint8_t>(wire::FrameKind::kOneWay) &&
                  kRawReply == static_cast<std::uint8_t>(wire::FrameKind::kReply) &&
                  kRawError == static_cast<std::uint8_t>(wire::FrameKind::kError) &&
                  kRawHello == static_cast<std::uint8_t>(wire::FrameKind::kHello) &&
                  kRawWelcome == static_cast<std::uint8_t>(wire::FrameKind::kWelcome) &&
                  kRawRefusal == static_cast<std::uint8_t>(wire::FrameKind::kRefusal) &&
                  kRawPing == static_cast<std::uint8_t>(wire::FrameKind::kPing) &&
                  kRawPong == static_cast<std::uint8_t>(wire::FrameKind::kPong),
              "the frame kinds");

namespace {

std::uint64_t GetU64(const std::string& in, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

std::uint32_t GetU32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

std::string U32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string I32(int value) { return U32(static_cast<std::uint32_t>(value)); }

std::string U64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string Text(const std::string& text) { return U32(static_cast<std::uint32_t>(text.size())) + text; }

std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length) {
  return U32(length) + std::string(1, static_cast<char>(kind)) + std::string(3, '\0') + U64(callId) + U64(chain);
}

std::string Frame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload) {
  return Header(kind, callId, chain, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string HelloPayload(const std::string& component, const std::vector<std::string>& modules, std::uint32_t version) {
  std::string out = U32(kRawMagic) + U32(version) + Text(component) + U32(static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) out += Text(module);
  return out;
}

std::string WelcomePayload(const std::vector<std::string>& modules, const std::string& checksum) {
  std::string out = U32(kRawMagic) + U32(kRawVersion) + U32(static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) out += Text(module);
  return out + Text(checksum);
}

std::string RequestPayload(int objectId, std::uint8_t module, const std::string& rest) {
  return I32(objectId) + std::string(1, static_cast<char>(module)) + rest;
}

RawSocket::~RawSocket() { Close(); }

RawSocket RawSocket::Connect(const std::string& path) {
  if (path.compare(0, 4, "tcp:") == 0) {
    const std::size_t colon = path.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(path.substr(colon + 1))));
    if (inet_pton(AF_INET, path.substr(4, colon - 4).c_str(), &address.sin_addr) != 1) {
      throw std::runtime_error("not a numeric IPv4 address: " + path);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RawSocket(-1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return RawSocket(-1);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return RawSocket(fd);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawSocket(-1);
  const sockaddr_un address = AddressOf(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return RawSocket(-1);
  }
  return RawSocket(fd);
}

bool RawSocket::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

ReadResult RawSocket::Fill(std::size_t size, std::chrono::steady_clock::time_point until) {
  while (buffered_.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0) return ReadResult::kClosed;
    if (left.count() <= 0) return ReadResult::kTimeout;
    pollfd ready{fd_, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::kTimeout;
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadResult::kClosed;   // closed, or reset by a peer that did not read everything
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  return ReadResult::kFrame;
}

ReadResult RawSocket::Read(RawFrame& frame, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (const ReadResult got = Fill(kRawHeaderSize, until); got != ReadResult::kFrame) return got;
  const std::size_t length = GetU32(buffered_, 0);
  if (const ReadResult got = Fill(kRawHeaderSize + length, until); got != ReadResult::kFrame) return got;
  frame.kind = static_cast<std::uint8_t>(buffered_[4]);
  frame.callId = GetU64(buffered_, 8);
  frame.chain = GetU64(buffered_, 16);
  frame.payload = buffered_.substr(kRawHeaderSize, length);
  buffered_.erase(0, kRawHeaderSize + length);
  return ReadResult::kFrame;
}

bool RawSocket::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0) return true;
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

bool RawSocket::Handshake(const std::string& component, const std::vector<std::string>& modules,
                          std::chrono::milliseconds timeout) {
  RawFrame answer;
  return Send(Frame(kRawHello, 0, 0, HelloPayload(component, modules))) &&
         Read(answer, timeout) == ReadResult::kFrame && answer.kind == kRawWelcome;
}

void RawSocket::CloseWriting() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void RawSocket::CloseReading() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RD);
}

void RawSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

RawListener::RawListener(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
    const int error = errno;
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(error));
  }
}

RawListener::~RawListener() {
  if (fd_ >= 0) close(fd_);
}

RawSocket RawListener::Accept(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return RawSocket(-1);
  return RawSocket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace test_support
