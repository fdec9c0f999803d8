/*
 * Builds frames and handshake payloads as byte strings and moves bytes over Unix stream sockets.
 * The builders nest: integers and length-prefixed texts make up payloads, and Frame puts a header
 * in front of one. RawSocket sends whatever bytes it is given, whole frames or not, and gathers
 * received bytes in buffered_ until a complete frame can be cut off the front. RawListener hands
 * each accepted connection out as a RawSocket, which owns its descriptor and closes it.
 */
#include "raw_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hardening {

std::string U32(std::uint32_t value) {
  std::string out;
  // Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The cast keeps the two's complement bits, so -1 becomes FF FF FF FF.
std::string I32(int value) { return U32(static_cast<std::uint32_t>(value)); }

// The length counts bytes and no terminator follows: "ab" becomes 02 00 00 00 61 62.
std::string Text(const std::string& text) { return U32(static_cast<std::uint32_t>(text.size())) + text; }

namespace {

std::string U64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Inverse of U64, starting at the highest byte. The caller must make sure that eight bytes exist
// from `at`, and the unsigned cast keeps bytes above 0x7F from being sign-extended.
std::uint64_t GetU64(const std::string& in, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because the copy below includes the
  // terminating zero.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// The length is written as given and not measured, so a header can announce more bytes than will
// follow.
std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length) {
  return U32(length) + std::string(1, static_cast<char>(kind)) + std::string(3, '\0') + U64(callId) + U64(chain);
}

std::string Frame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload) {
  return Header(kind, callId, chain, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string HelloPayload(const std::string& component, const std::vector<std::string>& modules) {
  std::string out = U32(kMagic) + U32(kProtocolVersion) + Text(component) + U32(static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) out += Text(module);
  return out;
}

std::string WelcomePayload(const std::vector<std::string>& modules, const std::string& checksum) {
  std::string out = U32(kMagic) + U32(kProtocolVersion) + U32(static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) out += Text(module);
  return out + Text(checksum);
}

std::string Request(int objectId, std::uint8_t module, int methodId, const std::string& arguments) {
  return I32(objectId) + std::string(1, static_cast<char>(module)) + I32(methodId) + arguments;
}

RawSocket::~RawSocket() { Close(); }

RawSocket RawSocket::Connect(const std::string& path) {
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
    // MSG_NOSIGNAL makes a vanished peer an error return here instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // For empty input the loop does not run, and the result just tells whether the socket is open.
  return fd_ >= 0;
}

// Waits until buffered_ holds at least `size` bytes; surplus bytes stay for the next frame. The
// deadline is absolute, so interrupted waits and partial reads do not extend it.
bool RawSocket::Fill(std::size_t size, std::chrono::steady_clock::time_point until) {
  while (buffered_.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const int n = poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

bool RawSocket::Read(RawFrame& frame, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!Fill(24, until)) return false;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(buffered_[static_cast<std::size_t>(i)]);
  // If the payload is late, nothing has been erased yet, so a later Read starts again at this same
  // header.
  if (!Fill(24 + std::size_t{length}, until)) return false;
  frame.kind = static_cast<std::uint8_t>(buffered_[4]);
  frame.callId = GetU64(buffered_, 8);
  frame.chain = GetU64(buffered_, 16);
  frame.payload = buffered_.substr(24, length);
  buffered_.erase(0, 24 + std::size_t{length});
  return true;
}

// Reads straight from the socket and leaves buffered_ alone. A receive error such as a reset
// counts as closed, and so does a socket that is already closed here.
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

void RawSocket::Close() {
  if (fd_ >= 0) close(fd_);
  // The -1 lets Close run again, as the destructor does, without closing a descriptor number that
  // may have been reused.
  fd_ = -1;
}

RawListener::RawListener(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = AddressOf(path);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
}

RawListener::~RawListener() {
  if (fd_ >= 0) close(fd_);
}

RawSocket RawListener::Accept(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return RawSocket(-1);
  // A failed accept yields -1, which is the same unconnected socket as after a timeout.
  return RawSocket(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace hardening
