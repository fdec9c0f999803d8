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
// Internal to the runtime. A FrameReader belongs to one reading thread at a
// time (the connection's leader); SendFrame may be called by any thread that
// holds the connection's write lock.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H

#include <vemra/proglibs/conduit/byte_stream.h>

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

// Sends the parts whole, resuming after short writes and interruptions
// (the parts are advanced past what was sent); never raises SIGPIPE.
bool SendAll(int fd, iovec* parts, int count, std::string& error);

// Writes one frame: header and payload leave in one system call (in the
// payload's headroom when it has room for the header, else gathered).
// Retries short writes and interruptions; never raises SIGPIPE. False, with
// the reason in `error`, when the socket failed.
bool SendFrame(int fd, const FrameHeader& header, ByteStream& payload, std::string& error);
bool SendFrame(int fd, const FrameHeader& header, const void* data, std::size_t size, std::string& error);

// Reads frames from a stream socket through a buffer of its own. A frame
// that fits the buffer is copied once from it into its message; a larger one
// is read straight into a message that grows as its bytes arrive, so a length
// field alone never makes the reader allocate more than twice what arrived.
class FrameReader {
 public:
  enum class Status {
    kFrame,        // `frame` holds the next frame
    kWouldBlock,   // (only when not waiting) no byte of a next frame has arrived
    kClosed,       // the peer closed the connection between frames
    kFault,        // a malformed or oversized frame, a truncated one, a socket error: `fault` says which
  };

  explicit FrameReader(std::size_t frameLimit);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  void SetFrameLimit(std::size_t frameLimit) { frameLimit_ = frameLimit; }
  // Until cleared, a read that would wait past `deadline` fails (kFault).
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }

  // Reads the next frame from `fd`. Without `wait`, returns kWouldBlock when
  // nothing of a next frame is buffered or available; once a frame has begun
  // it waits for the rest of it.
  Status Read(int fd, Frame& frame, bool wait, std::string& fault);

  // Without waiting, takes what has arrived on `fd` into the buffer, unless
  // a whole frame is buffered already. True when a whole next frame is
  // buffered afterwards. A closed or failed socket is left for the next Read
  // to report.
  bool Prefetch(int fd);

  // Bytes of a next frame are already buffered.
  bool HasBuffered() const { return end_ != begin_; }
  // A whole next frame (or a header that Read will refuse) is buffered.
  bool HasFrame() const;

 private:
  enum class Fill { kSome, kWouldBlock, kClosed, kFault };
  Fill FillBuffer(int fd, bool wait, std::string& fault);
  Status ReadLarge(int fd, const FrameHeader& header, Frame& frame, std::string& fault);
  bool ParseHeader(FrameHeader& header, std::string& fault) const;
  bool AwaitReadable(int fd, std::string& fault) const;

  std::size_t frameLimit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;   // first unread byte
  std::size_t end_ = 0;     // one past the last received byte
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_FRAME_H
