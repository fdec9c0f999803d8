// The socket transport's bytes written and read by hand, for peers that
// misbehave on purpose: a client that sends what a well-behaved runtime
// never would, stops in the middle of a frame or stops reading; a server
// that does the same to its clients.
//
// The layouts are those of the transport (a frame: a header of 24 bytes,
// little-endian, then the payload; the handshake's hello and welcome),
// written here again on purpose, so that a change of the transport's bytes
// shows as a failing test instead of being followed silently. The
// constants are checked against the transport's own when this library is
// built.
#ifndef KORVEL_TESTS_SUPPORT_RAW_WIRE_H
#define KORVEL_TESTS_SUPPORT_RAW_WIRE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Frame kinds, the handshake's magic number and the runtime protocol
// version, as they travel.
enum RawKind : std::uint8_t {
  kRawRequest = 1,
  kRawOneWay = 2,
  kRawReply = 3,
  kRawError = 4,
  kRawHello = 5,
  kRawWelcome = 6,
  kRawRefusal = 7,
  kRawPing = 8,   // network connections only
  kRawPong = 9,
};
constexpr std::uint32_t kRawMagic = 0x4B4E4443;
constexpr std::uint32_t kRawVersion = 1;
constexpr std::size_t kRawHeaderSize = 24;

std::string U32(std::uint32_t value);
std::string I32(int value);
std::string U64(std::uint64_t value);
// A string as the runtime writes it: its length, then its bytes.
std::string Text(const std::string& text);

// A header: length, kind, three zero bytes, call id, call chain. `length`
// need not be that of what follows.
std::string Header(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, std::uint32_t length);
// A header with the length of `payload`, then `payload`.
std::string Frame(std::uint8_t kind, std::uint64_t callId, std::uint64_t chain, const std::string& payload);

std::string HelloPayload(const std::string& component, const std::vector<std::string>& modules,
                         std::uint32_t version = kRawVersion);
std::string WelcomePayload(const std::vector<std::string>& modules, const std::string& checksum);
// A request as a component writes it: object id, module id, then what that
// object's stub reads (a method id and the arguments, in the component's
// own form).
std::string RequestPayload(int objectId, std::uint8_t module, const std::string& rest = {});

struct RawFrame {
  std::uint8_t kind = 0;
  std::uint64_t callId = 0;
  std::uint64_t chain = 0;
  std::string payload;
};

enum class ReadResult { kFrame, kClosed, kTimeout };
// For the messages of failed expectations.
inline void PrintTo(ReadResult result, std::ostream* out) {
  *out << (result == ReadResult::kFrame ? "a frame" : result == ReadResult::kClosed ? "closed" : "timed out");
}

// One end of a stream socket, with bounded reads; sends never raise SIGPIPE.
class RawSocket {
 public:
  // Takes `fd` (-1: an unconnected socket).
  explicit RawSocket(int fd = -1) : fd_(fd) {}
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_), buffered_(std::move(other.buffered_)) { other.fd_ = -1; }

  // Connects to the local socket at `path`, or to "tcp:HOST:PORT" (HOST a
  // numeric IPv4 address); an unconnected socket when nobody listens.
  static RawSocket Connect(const std::string& path);

  bool Connected() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // False when not everything could be sent.
  bool Send(const std::string& bytes);
  // The next frame; kClosed when the peer closed (or broke) the connection
  // first, kTimeout when no whole frame came in time.
  ReadResult Read(RawFrame& frame, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes the connection within `timeout` (what arrives
  // meanwhile is discarded).
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  // Hello as a client of `component` asking for `modules`; true when welcomed.
  bool Handshake(const std::string& component, const std::vector<std::string>& modules,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Shuts down one direction; the peer reads end of file, or its writes fail.
  void CloseWriting();
  void CloseReading();
  void Close();

 private:
  ReadResult Fill(std::size_t size, std::chrono::steady_clock::time_point until);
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

}  // namespace test_support

#endif  // KORVEL_TESTS_SUPPORT_RAW_WIRE_H
