/// @file
/// Traffic capture: every message a transport sends or receives, written to a
/// file for later inspection (korvel-inspect reads it).
///
/// Turning it on. Set the environment variable CONDUIT_CAPTURE to a file name
/// before the process first uses a connection, or call SetCaptureFile. A "%p"
/// in the name is replaced by the process id, so that a client and a server
/// started with the same setting write files of their own. The file is
/// created (or emptied) with permissions for its owner only: messages carry
/// whatever the programs exchange.
///
/// File format, all integers little-endian:
///
///   header (16 bytes)
///     magic        8 bytes  89 'C' 'N' 'D' 'C' 'A' 'P' 0A
///     version      u16      1
///     header size  u16      16
///     reserved     u32      0
///   then one record per message
///     size         u32      bytes of the record after this field (28 + length)
///     time         i64      nanoseconds since 1970-01-01 UTC, when it was seen
///     connection   u32      the connection's serial in the writing process, from 1
///     end          u8       which end recorded it: 0 client, 1 server
///     direction    u8       0 sent by that end, 1 received by it
///     kind         u8       0 request, 1 reply, 2 error reply (the bytes are the reason)
///     reserved     u8       0
///     call id      u64      pairs a reply with its request: the same id, on the
///                           same connection, for a call made by the same end
///     length       u32      bytes of the message
///     message      length bytes: a request from its object id on, a reply as
///                           its stub produced it
///
/// Each record is written with one write() of the whole record, under a lock,
/// to a file opened for appending, so records of several threads never mix.
/// A writer that fails (disk full, say) reports once and stops capturing; it
/// never disturbs the connection.
#ifndef VEMRA_PROGLIBS_CONDUIT_CAPTURE_H
#define VEMRA_PROGLIBS_CONDUIT_CAPTURE_H

#include <vemra/proglibs/conduit/export.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit {

/// A capture file that cannot be written or read as a capture.
class CONDUIT_API CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Capture files of the traffic of every connection (see the file's comment).
namespace capture {

/// Which end of a connection wrote a record.
enum class End : std::uint8_t {
  kClient = 0,   ///< the end that connected
  kServer = 1    ///< the end that accepted
};
/// Whether the recording end sent or received the message.
enum class Direction : std::uint8_t {
  kSent = 0,       ///< sent by the recording end
  kReceived = 1    ///< received by it
};
/// What the message is.
enum class Kind : std::uint8_t {
  kRequest = 0,      ///< a request (from its object id on)
  kReply = 1,        ///< a reply
  kErrorReply = 2    ///< an error reply (the reason)
};

/// The first bytes of every capture file.
inline constexpr unsigned char kMagic[8] = {0x89, 'C', 'N', 'D', 'C', 'A', 'P', 0x0A};
/// The capture format's version, after the magic bytes.
inline constexpr std::uint16_t kVersion = 1;
/// The bytes of the file header.
inline constexpr std::size_t kHeaderSize = 16;
/// The fixed part of a record after its size field.
inline constexpr std::size_t kRecordFixedSize = 28;
/// The largest message a reader accepts; a larger length means a damaged file.
inline constexpr std::uint32_t kMaxMessageSize = 64u * 1024u * 1024u;

/// One message as the capture keeps it.
struct Record {
  std::int64_t timeNanoseconds = 0;         ///< when it was recorded (the system clock, since 1970)
  std::uint32_t connection = 0;             ///< the connection's serial in the recording process
  End end = End::kClient;                   ///< the recording end
  Direction direction = Direction::kSent;   ///< sent or received by that end
  Kind kind = Kind::kRequest;               ///< request, reply or error reply
  std::uint64_t callId = 0;                 ///< pairs a reply with its request
  std::vector<unsigned char> message;       ///< the message's bytes

  /// The end that sent this message.
  End Sender() const { return direction == Direction::kSent ? end : Other(end); }
  /// The end that made the call this message belongs to.
  End Caller() const { return kind == Kind::kRequest ? Sender() : Other(Sender()); }
  /// The other end than `e`.
  static End Other(End e) { return e == End::kClient ? End::kServer : End::kClient; }
};

/// "client" or "server".
CONDUIT_API const char* ToText(End end);
/// "sent" or "received".
CONDUIT_API const char* ToText(Direction dir);
/// "request", "reply" or "error reply".
CONDUIT_API const char* ToText(Kind kind);

/// Starts capturing to `path` (see above for "%p"), replacing an earlier
/// file; an empty path stops capturing. CaptureError when the file cannot be
/// created. Overrides CONDUIT_CAPTURE.
CONDUIT_API void SetCaptureFile(const std::string& path);

/// The file being written, with "%p" replaced; empty when capture is off.
CONDUIT_API std::string CaptureFile();

/// Cheap: whether records are being written. Transports ask before they
/// assemble anything for a record.
CONDUIT_API bool Enabled();

/// A fresh serial for a new connection, unique in this process (from 1).
CONDUIT_API std::uint32_t NewConnectionSerial();

/// Writes one record, if capturing; does nothing otherwise. Thread-safe.
CONDUIT_API void Write(std::uint32_t connection, End end, Direction direction, Kind kind, std::uint64_t callId,
                       const unsigned char* message, std::size_t length);

/// Reads a capture file record by record. CaptureError names what is wrong
/// with a file that is not a capture or is damaged; the records before the
/// damage have been handed out by then.
class CONDUIT_API Reader {
 public:
  /// Opens `path` and reads its header; CaptureError when it is no capture.
  explicit Reader(const std::string& path);
  /// The next record into `record`; false at the clean end of the file.
  bool Next(Record& record);
  /// Records handed out so far.
  std::size_t Count() const { return count_; }

 private:
  std::ifstream in_;
  std::string path_;
  std::size_t count_ = 0;
  std::uint64_t offset_ = 0;
};

/// The record as it is written, for tests and tools that build captures.
CONDUIT_API std::vector<unsigned char> EncodeRecord(const Record& record);
/// The file header as it is written.
CONDUIT_API std::vector<unsigned char> EncodeHeader();

}  // namespace capture
}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_CAPTURE_H
