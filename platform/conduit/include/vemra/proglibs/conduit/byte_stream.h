/// @file
/// ByteStream: one message, written once and then read front to back.
///
/// A stream made with a capacity is an empty message of exactly that many
/// bytes; Write appends and refuses to go past the capacity. A stream made from
/// data is a filled message. Read hands out the next bytes of what has been
/// written and refuses to go past it. Both refusals throw StreamError and leave
/// the stream unchanged, so a decoder never sees bytes beyond the message.
///
/// A transport may ask for headroom: spare bytes in front of the message where
/// it writes its frame header, so that header and message leave in one write.
///
/// Not thread-safe: one stream is filled or consumed by one thread at a time.
#ifndef VEMRA_PROGLIBS_CONDUIT_BYTE_STREAM_H
#define VEMRA_PROGLIBS_CONDUIT_BYTE_STREAM_H

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/export.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace vemra::proglibs::conduit {

/// One message (see the file's comment).
class CONDUIT_API ByteStream {
 public:
  /// An empty message of exactly `capacity` bytes.
  explicit ByteStream(std::size_t capacity) : ByteStream(capacity, 0) {}

  /// An empty message of `capacity` bytes with `headroom` spare bytes in front.
  ByteStream(std::size_t capacity, std::size_t headroom);

  /// A filled message holding a copy of `size` bytes at `data`, to read from.
  ByteStream(const void* data, std::size_t size);

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  /// Appends `size` bytes; StreamError when they do not fit.
  void Write(const void* data, unsigned size) {
    if (size > capacity_ - size_) ThrowWritePastEnd(size);
    if (size != 0) std::memcpy(data_ + size_, data, size);
    size_ += size;
  }

  /// The next `size` written bytes, then moves past them; StreamError when
  /// fewer remain.
  const unsigned char* Read(unsigned size) {
    if (size > size_ - read_) ThrowReadPastEnd(size);
    const unsigned char* bytes = data_ + read_;
    read_ += size;
    return bytes;
  }

  const unsigned char* Data() const { return data_; }   ///< first byte written
  std::size_t Size() const { return size_; }            ///< bytes written
  std::size_t Capacity() const { return capacity_; }   ///< the message's size when full
  std::size_t Remaining() const { return size_ - read_; }   ///< bytes not yet read
  std::size_t ReadPosition() const { return read_; }   ///< bytes read so far

  /// For transports: the spare bytes in front of the message, and the whole
  /// buffer for receiving a message in place.
  unsigned char* Headroom() { return data_ - headroom_; }
  std::size_t HeadroomSize() const { return headroom_; }   ///< spare bytes in front of the message
  unsigned char* MutableData() { return data_; }   ///< the message's buffer, to fill in place
  /// Marks the first `size` bytes of the buffer as written (after a transport
  /// filled MutableData() itself); StreamError past the capacity.
  void SetSize(std::size_t size);
  /// Reads the message again from its first byte.
  void Rewind() { read_ = 0; }

 private:
  [[noreturn]] void ThrowWritePastEnd(unsigned size) const;
  [[noreturn]] void ThrowReadPastEnd(unsigned size) const;

  std::unique_ptr<unsigned char[]> storage_;
  unsigned char* data_ = nullptr;
  std::size_t headroom_ = 0;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t read_ = 0;
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_BYTE_STREAM_H
