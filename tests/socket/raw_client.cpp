/*
 * Builds protocol frames as byte strings and exchanges them over a Unix stream socket, so that a
 * test decides on each byte it sends. The free functions nest: integers and texts make up a
 * payload, and RawFrame puts the 24-byte header before it. Reading goes through Fill, which
 * gathers bytes in buffered_ until a whole frame is there; what arrived beyond that frame stays
 * for the next Read.
 */
#include "raw_client.h"

#include "test_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace socket_test {

// Lowest byte first, whatever the host's own order: 0x1234 becomes 34 12 00 00.
std::string U32(std::uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string Text(const std::string& text) { return U32(static_cast<std::uint32_t>(text.size())) + text; }

// Bytes 0-3 hold the length, 4 the kind, 5-7 zeros, 8-15 callId and 16-23 chain. The length is
// taken as given, so a caller can announce a payload that does not follow.
std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length) {
  std::string out = U32(length);
  out += static_cast<char>(kind);
  out += std::string(3, '\0');
  for (int i = 0; i < 8; ++i) out += static_cast<char>(callId >> (8 * i));
  for (int i = 0; i < 8; ++i) out += static_cast<char>(chain >> (8 * i));
  return out;
}

std::string RawFrame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload) {
  return Header(kind, callId, chain, static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string HelloPayload(std::uint32_t version, const std::string& component, const std::vector<std::string>& modules) {
  std::string out = U32(kRawMagic) + U32(version) + Text(component) + U32(static_cast<std::uint32_t>(modules.size()));
  for (const std::string& module : modules) out += Text(module);
  return out;
}

std::string RequestPayload(int objectId, std::uint8_t method, const std::string& arguments) {
  return U32(static_cast<std::uint32_t>(objectId)) + std::string(1, '\0') + std::string(1, static_cast<char>(method)) +
         arguments;
}

RawClient::RawClient(const std::string& socketPath) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::strncpy(target.sun_path, socketPath.c_str(), sizeof target.sun_path - 1);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    close(fd_);
    // Marks the failure for Connected() and keeps the destructor from closing the descriptor
    // twice.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

// A stream socket may take only part of the bytes, so the loop goes on from where send stopped.
// MSG_NOSIGNAL makes a closed peer an error, which ends the loop, rather than a SIGPIPE.
void RawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void RawClient::CloseWriting() { shutdown(fd_, SHUT_WR); }

void RawClient::CloseReading() { shutdown(fd_, SHUT_RD); }

// The deadline is absolute, so bytes that trickle in cannot extend the wait. On failure the bytes
// gathered so far stay in buffered_.
bool RawClient::Fill(std::size_t size, std::chrono::steady_clock::time_point until, Result& result) {
  while (buffered_.size() < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd wait{fd_, POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
      result = Result::kTimeout;
      return false;
    }
    char bytes[65536];
    const ssize_t got = recv(fd_, bytes, sizeof bytes, 0);
    if (got <= 0) {
      result = Result::kClosed;
      return false;
    }
    buffered_.append(bytes, static_cast<std::size_t>(got));
  }
  return true;
}

// With a length of 5, Fill is asked for 24 bytes, then for 29, and 29 are erased. The header is
// erased only together with its payload, so a Read after a timeout between the two parses it
// again.
RawClient::Result RawClient::Read(Frame& frame, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  Result result = Result::kFrame;
  if (!Fill(24, until, result)) return result;
  const auto* head = reinterpret_cast<const unsigned char*>(buffered_.data());
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | head[i];
  frame.kind = head[4];
  frame.callId = 0;
  for (int i = 15; i >= 8; --i) frame.callId = (frame.callId << 8) | head[i];
  if (!Fill(24 + length, until, result)) return result;
  frame.payload = buffered_.substr(24, length);
  buffered_.erase(0, 24 + length);
  return Result::kFrame;
}

bool RawClient::Handshake() {
  Send(RawFrame(kRawHello, 0, 0, HelloPayload(1, kComponent, kModules)));
  Frame answer;
  return Read(answer) == Result::kFrame && answer.kind == kRawWelcome;
}

}  // namespace socket_test
