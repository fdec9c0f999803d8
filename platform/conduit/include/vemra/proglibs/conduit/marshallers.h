/// @file
/// The primitive marshallers and their byte forms:
///
///   int     4 bytes, signed, little-endian
///   byte    1 byte
///   bool    1 byte: 00 false, 01 true; on reading any non-zero byte is true
///   string  its length as an int, then the bytes, no terminator. A negative
///           length, or one longer than what remains, is a StreamError, and
///           nothing is allocated from a length before it is checked.
///
/// Each marshaller has two forms of Encode and Decode: the one on shared
/// pointers that callers outside the runtime use, and one on a ByteStream&
/// that nested marshallers use so that a record of many fields does not pay
/// for copying two shared pointers per field. Both produce the same bytes.
/// The connection is accepted (it may be empty) and not used.
#ifndef VEMRA_PROGLIBS_CONDUIT_MARSHALLERS_H
#define VEMRA_PROGLIBS_CONDUIT_MARSHALLERS_H

#include <vemra/proglibs/conduit/byte_stream.h>
#include <vemra/proglibs/conduit/export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vemra::proglibs::conduit {

class ConnectionHandler;

/// Little-endian 32-bit forms, shared by every 4-byte element on the wire:
/// writes `value` as 4 bytes at `out`.
inline void PutInt32(unsigned char* out, int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  out[0] = static_cast<unsigned char>(bits);
  out[1] = static_cast<unsigned char>(bits >> 8);
  out[2] = static_cast<unsigned char>(bits >> 16);
  out[3] = static_cast<unsigned char>(bits >> 24);
}

/// The int at `in` (4 bytes, little-endian).
inline int GetInt32(const unsigned char* in) {
  const std::uint32_t bits = static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
                             (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
  return static_cast<int>(bits);
}

/// An int: 4 bytes, signed, little-endian.
struct CONDUIT_API IntMarshaller {
  /// The bytes the value takes on the wire.
  static int SizeOf(int) { return 4; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(ByteStream& stream, int value) {
    unsigned char bytes[4];
    PutInt32(bytes, value);
    stream.Write(bytes, 4);
  }
  /// Reads the value; StreamError when too few bytes remain.
  static int Decode(ByteStream& stream) { return GetInt32(stream.Read(4)); }

  /// The public form: as above, on a shared stream; the connection is not used.
  static void Encode(std::shared_ptr<ByteStream> stream, int value, std::shared_ptr<ConnectionHandler>) {
    Encode(*stream, value);
  }
  /// The public form: as above, from a shared stream; the connection is not used.
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return Decode(*stream);
  }
};

/// A byte: 1 byte.
struct CONDUIT_API ByteMarshaller {
  /// The bytes the value takes on the wire.
  static int SizeOf(unsigned char) { return 1; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(ByteStream& stream, unsigned char value) { stream.Write(&value, 1); }
  /// Reads the value; StreamError when too few bytes remain.
  static unsigned char Decode(ByteStream& stream) { return *stream.Read(1); }

  /// The public form: as above, on a shared stream; the connection is not used.
  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value, std::shared_ptr<ConnectionHandler>) {
    Encode(*stream, value);
  }
  /// The public form: as above, from a shared stream; the connection is not used.
  static unsigned char Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return Decode(*stream);
  }
};

/// A bool: 1 byte, 00 false, 01 true; on reading any non-zero byte is true.
struct CONDUIT_API BoolMarshaller {
  /// The bytes the value takes on the wire.
  static int SizeOf(bool) { return 1; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(ByteStream& stream, bool value) {
    const unsigned char byte = value ? 1 : 0;
    stream.Write(&byte, 1);
  }
  /// Reads the value; StreamError when too few bytes remain.
  static bool Decode(ByteStream& stream) { return *stream.Read(1) != 0; }

  /// The public form: as above, on a shared stream; the connection is not used.
  static void Encode(std::shared_ptr<ByteStream> stream, bool value, std::shared_ptr<ConnectionHandler>) {
    Encode(*stream, value);
  }
  /// The public form: as above, from a shared stream; the connection is not used.
  static bool Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return Decode(*stream);
  }
};

/// A string: its length as an int, then the bytes, no terminator.
struct CONDUIT_API StringMarshaller {
  /// The bytes the value takes on the wire.
  static int SizeOf(const std::string& value) { return 4 + static_cast<int>(value.size()); }

  /// Appends the length and the bytes; StreamError when they do not fit.
  /// Length and bytes are checked against the free space together, so a string
  /// that does not fit leaves the stream unchanged.
  static void Encode(ByteStream& stream, const std::string& value) {
    const std::size_t free = stream.Capacity() - stream.Size();
    if (value.size() > kMaxLength || 4 + value.size() > free) ThrowDoesNotFit(stream, value.size());
    unsigned char length[4];
    PutInt32(length, static_cast<int>(value.size()));
    stream.Write(length, 4);
    stream.Write(value.data(), static_cast<unsigned>(value.size()));
  }

  /// Reads a string; StreamError for a negative length or one longer than
  /// what remains. The length is checked before anything is allocated from it; a refused
  /// string leaves the stream where it was.
  static std::string Decode(ByteStream& stream) {
    const std::size_t remaining = stream.Remaining();
    if (remaining < 4) ThrowBadLength(stream);
    const int length = GetInt32(stream.Data() + stream.ReadPosition());
    if (length < 0 || static_cast<std::size_t>(length) > remaining - 4) ThrowBadLength(stream);
    stream.Read(4);
    if (length == 0) return {};
    const auto* bytes = reinterpret_cast<const char*>(stream.Read(static_cast<unsigned>(length)));
    return std::string(bytes, static_cast<std::size_t>(length));
  }

  /// The public form: as above, on a shared stream; the connection is not used.
  static void Encode(std::shared_ptr<ByteStream> stream, std::string value, std::shared_ptr<ConnectionHandler>) {
    Encode(*stream, value);
  }
  /// The public form: as above, from a shared stream; the connection is not used.
  static std::string Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
    return Decode(*stream);
  }

 private:
  static constexpr std::size_t kMaxLength = 0x7fffffff;
  [[noreturn]] static void ThrowDoesNotFit(const ByteStream& stream, std::size_t length);
  [[noreturn]] static void ThrowBadLength(ByteStream& stream);
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_MARSHALLERS_H
