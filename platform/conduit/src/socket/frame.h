// Frames of the local-socket transport.
//
// Every message travels as one frame: a fixed header of 24 bytes, all numbers
// little-endian, followed by the payload (the message as the component wrote
// it, or a handshake record, or the reason of an error reply):
//
//   0   u32  payload length
//   4   u8   kind (FrameKind)
//   5   u8×3 zero
//   8   u64  call id: pairs a reply with its request (0 for one-way requests
//            and handshake frames)
//   16  u64  call chain of a request (0: none), see socket/chain.h
//
// Connections over the network (tcp:, tls:) know two more kinds, ping and
// pong, with no payload: the heartbeat of socket/liveness.h. A reader takes
// them only when told (AllowLivenessFrames); on a local socket they are
// unknown kinds like any other, so the local wire stays as it was.
//
// Internal to the runtime. A FrameReader belongs to one reading thread at a
// time (the connection's leader). Frames travel through a Channel
// (socket/channel.h), so the same reader serves every transport.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H

#include "socket/channel.h"

#include <vemra/proglibs/conduit/byte_stream.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/uio.h>

namespace vemra::proglibs::conduit::detail {

enum class FrameKind : std::uint8_t {
  kRequest = 1,   // wants a reply
  kOneWay = 2,    // wants none
  kReply = 3,
  kError = 4,     // the request failed; the payload is the reason
  kHello = 5,     // handshake: client to server
  kWelcome = 6,   // handshake: the server accepts
  kRefusal = 7,   // handshake: the server refuses; the payload holds the reason
  kPing = 8,      // network connections only: a sign of life wanted; no payload
  kPong = 9,      // network connections only: the answer to a ping; no payload
};

constexpr std::size_t kFrameHeaderSize = 24;

struct FrameHeader {
  std::uint32_t length = 0;
  FrameKind kind = FrameKind::kRequest;
  std::uint64_t callId = 0;
  std::uint64_t chainId = 0;
};

struct Frame {
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;   // positioned at its first byte
};

const char* KindName(FrameKind kind);

void EncodeHeader(const FrameHeader& header, unsigned char* out);

using Clock = std::chrono::steady_clock;

// Writes one whole frame through `channel` (header and payload), waiting
// for room until `deadline`. For the handshake, before a connection has a
// frame writer of its own. False, with the reason in `error`, when the
// channel failed or the time ran out.
bool WriteFrameBy(Channel& channel, const FrameHeader& header, const void* data, std::size_t size,
                  Clock::time_point deadline, std::string& error);

// Waits until `channel` can give bytes (or fails, or closes), at most until
// `deadline`. False when the time ran out; `failure` then stays empty, or
// holds why waiting itself failed.
bool AwaitReadable(Channel& channel, Clock::time_point deadline, std::string& failure);

// Reads frames from a channel through a buffer of its own. A frame that
// fits the buffer is copied once from it into its message; a larger one is
// read straight into a message that grows as its bytes arrive, so a length
// field alone never makes the reader allocate more than twice what arrived.
// A frame that has begun must arrive whole within the frame time (else
// kFault), so a peer that stops in the middle of one holds nobody for long.
//
// A reader with a time of its own (a caller waiting for its reply until its
// deadline) waits until then also in the middle of a frame: the begun frame
// stays in the reader, and whoever reads next goes on with it, still within
// its frame time. So one caller's deadline holds whatever the peer sends.
class FrameReader {
 public:
  enum class Status {
    kFrame,        // `frame` holds the next frame
    kWouldBlock,   // (only when not waiting, or waiting until a time that passed) no byte of a next frame arrived
    kClosed,       // the peer closed the connection between frames
    kFault,        // a malformed or oversized frame, a truncated one, a socket error: `fault` says which
  };

  explicit FrameReader(std::size_t frameLimit);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // How long to wait for the next frame: not at all, without end, or until
  // a time. Not waiting for a next frame, a read may still wait for the rest
  // of one that has begun: within the frame time, or until `restBy` when one
  // is given (the begun frame then stays in the reader for the next Read).
  struct Wait {
    enum Mode { kNo, kForever, kUntil } mode = kNo;
    Clock::time_point until{};    // kUntil: for the next frame and the rest of one
    Clock::time_point restBy{};   // kNo: for the rest of a begun frame (none: the frame time)
    static Wait No() { return {}; }
    static Wait No(Clock::time_point restBy) { return {kNo, {}, restBy}; }
    static Wait Forever() { return {kForever, {}, {}}; }
    static Wait Until(Clock::time_point until) { return {kUntil, until, {}}; }
  };

  void SetFrameLimit(std::size_t frameLimit) { frameLimit_ = frameLimit; }
  // Takes ping and pong frames too (network connections).
  void AllowLivenessFrames() { lastKind_ = FrameKind::kPong; }
  // The most time the rest of a begun frame may take (see above).
  void SetFrameTimeout(std::chrono::milliseconds timeout) { frameTimeout_ = timeout; }
  // Until cleared, a read that would wait past `deadline` fails (kFault),
  // for a next frame and for the rest of one alike (the handshake).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }

  // Reads the next frame from `channel`, waiting for one as `wait` says;
  // once a frame has begun it waits for the rest of it (the frame time), and
  // with Wait::Until no longer than that time either (kWouldBlock, the begun
  // frame kept for the next Read).
  Status Read(Channel& channel, Frame& frame, Wait wait, std::string& fault);

  // Never waits, also not for the rest of a begun frame: kWouldBlock until
  // a whole frame is there. For a reader that waits elsewhere (a server's
  // handshakes, all read on one thread). Only frames that fit the buffer.
  Status ReadAvailable(Channel& channel, Frame& frame, std::string& fault);

  // Without waiting, takes what has arrived on `channel` into the buffer,
  // unless a whole frame is buffered already. True when a whole next frame
  // is buffered afterwards. A closed or failed channel is left for the next
  // Read to report. `busy`: other requests of the connection are in service.
  bool Prefetch(Channel& channel, bool busy);

  // Bytes of a next frame are already buffered (also: a large frame has begun).
  bool HasBuffered() const { return end_ != begin_ || large_ != nullptr; }
  // A whole next frame (or a header that Read will refuse) is buffered.
  bool HasFrame() const;
  // Every byte received so far, counted by the one thread that reads and
  // read by any: what changes whenever the peer is heard from.
  std::uint64_t BytesReceived() const { return received_.load(std::memory_order_relaxed); }

 private:
  enum class Fill { kSome, kWouldBlock, kClosed, kFault };
  Fill FillBuffer(Channel& channel, Wait wait, std::string& fault);
  // A frame larger than the buffer: begun from what the buffer holds, then
  // read (and resumed) straight into its message.
  void BeginLarge(const FrameHeader& header);
  Status ReadLarge(Channel& channel, Frame& frame, Wait wait, std::string& fault);
  bool ParseHeader(FrameHeader& header, std::string& fault) const;
  // Receives into `into` as `wait` says, within the handshake deadline.
  Fill Receive(Channel& channel, unsigned char* into, std::size_t size, Wait wait, std::size_t& got,
               std::string& fault);
  // How a read waits for the rest of a begun frame (from its first wait on):
  // until the frame time ends, or the reader's own time when that is sooner.
  Wait RestOfFrame(Wait wait);
  // The rest of a begun frame did not come: a fault once its time is over,
  // else (the reader's own time ran out) kWouldBlock.
  Status RestMissing(std::size_t received, std::size_t length, std::string& fault);
  void CountReceived(std::size_t bytes) {
    received_.store(received_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }

  std::size_t frameLimit_;
  FrameKind lastKind_ = FrameKind::kRefusal;   // the highest kind taken
  std::chrono::milliseconds frameTimeout_{30000};
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> frameDue_;   // the begun frame must be whole by then
  bool drained_ = false;   // the last read into the buffer took less than it had room for
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;   // first unread byte
  std::size_t end_ = 0;     // one past the last received byte
  // A large frame under way: its header, its message (grown by doubling
  // from what arrived, so the length field alone never makes the reader
  // allocate) and how much of it has come.
  FrameHeader largeHeader_;
  std::shared_ptr<ByteStream> large_;
  std::size_t largeReceived_ = 0;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H
