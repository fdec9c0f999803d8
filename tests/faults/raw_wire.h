// The socket transport's bytes, written by hand from its documented frame
// and handshake layouts, for a peer that misbehaves on purpose: a client
// that stops in the middle of a frame, a server that does.
#ifndef KORVEL_TESTS_FAULTS_RAW_WIRE_H
#define KORVEL_TESTS_FAULTS_RAW_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace hardening {

enum RawKind : std::uint8_t { kRequest = 1, kOneWay = 2, kReply = 3, kError = 4, kHello = 5, kWelcome = 6, kRefusal = 7 };
constexpr std::uint32_t kMagic = 0x4B4E4443;
constexpr std::uint32_t kProtocolVersion = 1;

std::string U32(std::uint32_t value);
std::string I32(int value);
std::string Text(const std::string& text);
// A header of 24 bytes: length, kind, three zero bytes, call id, chain.
std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length);
std::string Frame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload);
std::string HelloPayload(const std::string& component, const std::vector<std::string>& modules);
std::string WelcomePayload(const std::vector<std::string>& modules, const std::string& checksum);
// A request as the component writes it: object id, module id, method id, arguments.
std::string Request(int objectId, std::uint8_t module, int methodId, const std::string& arguments = {});

struct RawFrame {
  std::uint8_t kind = 0;
  std::uint64_t callId = 0;
  std::uint64_t chain = 0;
  std::string payload;
};

// One end of a stream socket, blocking, with bounded reads.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Connects to the socket at `path`; an unconnected socket when nobody listens.
  static RawSocket Connect(const std::string& path);
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_), buffered_(std::move(other.buffered_)) { other.fd_ = -1; }

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // The next frame; false when the peer closed or nothing came in time.
  bool Read(RawFrame& frame, std::chrono::milliseconds timeout);
  // True when the peer closes the connection within `timeout` (what arrives
  // meanwhile is discarded).
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  void Close();

 private:
  bool Fill(std::size_t size, std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buffered_;
};

// A listening socket at `path` that accepts one connection at a time.
class RawListener {
 public:
  explicit RawListener(const std::string& path);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // The next client; unconnected when none came in time.
  RawSocket Accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace hardening

#endif  // KORVEL_TESTS_FAULTS_RAW_WIRE_H
