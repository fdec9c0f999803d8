/*
 * Sets up a message buffer with optional headroom in front and reports misuse as a StreamError
 * that spells out the sizes. data_ points past the headroom, so capacity, size and read position
 * count message bytes alone.
 */
#include <vemra/proglibs/conduit/byte_stream.h>

#include <limits>
#include <string>

namespace vemra::proglibs::conduit {
namespace {

std::string Bytes(std::size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

ByteStream::ByteStream(std::size_t capacity, std::size_t headroom) : headroom_(headroom), capacity_(capacity) {
  // Subtracting cannot wrap, whereas capacity + headroom could wrap to a small total and allocate
  // too little.
  if (capacity > std::numeric_limits<std::size_t>::max() - headroom) {
    throw StreamError("message of " + Bytes(capacity) + " with " + Bytes(headroom) + " of headroom is too large");
  }
  // A message of 0 bytes without headroom (the reply of a method without a
  // result) allocates nothing.
  const std::size_t total = capacity + headroom;
  if (total != 0) {
    storage_.reset(new unsigned char[total]);
    data_ = storage_.get() + headroom;
  }
}

ByteStream::ByteStream(const void* data, std::size_t size) : ByteStream(size, 0) {
  if (size != 0) {
    if (data == nullptr) throw StreamError("filled message of " + Bytes(size) + " made from no data");
    std::memcpy(data_, data, size);
  }
  // The size now equals the capacity, so a filled message has no free space for writes.
  size_ = size;
}

void ByteStream::SetSize(std::size_t size) {
  if (size > capacity_) {
    throw StreamError("message size of " + Bytes(size) + " exceeds its capacity of " + Bytes(capacity_));
  }
  size_ = size;
  // Reading restarts at the front; an old position beyond a smaller size would make size_ - read_
  // wrap around.
  read_ = 0;
}

void ByteStream::ThrowWritePastEnd(unsigned size) const {
  throw StreamError("write of " + Bytes(size) + " with " + Bytes(capacity_ - size_) + " free in a message of " +
                    Bytes(capacity_));
}

void ByteStream::ThrowReadPastEnd(unsigned size) const {
  throw StreamError("read of " + Bytes(size) + " with " + std::to_string(size_ - read_) + " remaining in a message of " +
                    Bytes(size_));
}

}  // namespace vemra::proglibs::conduit
