// Expected wire bytes, written by hand from the layout tables, and the
// encode/decode round of a marshaller's public form.
#ifndef KORVEL_TESTS_TYPES_WIRE_BYTES_H
#define KORVEL_TESTS_TYPES_WIRE_BYTES_H

#include <vemra/iface/korvel/korvel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace korvel_test {

namespace conduit = vemra::proglibs::conduit;
using Bytes = std::vector<unsigned char>;

// Builds a byte run element by element, in the words of the layout tables.
class Wire {
 public:
  Wire& i32(std::int32_t value) {   // int, enumeration value, list count: little-endian
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<unsigned char>(bits >> shift));
    return *this;
  }
  Wire& set() { return raw({0x01}); }     // presence flag of a set optional field
  Wire& unset() { return raw({0x00}); }   // presence flag of an unset optional field
  Wire& boolean(bool value) { return raw({static_cast<unsigned char>(value ? 1 : 0)}); }
  Wire& str(const std::string& text) {    // the runtime's string: length, then the bytes
    i32(static_cast<std::int32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Wire& raw(std::initializer_list<unsigned char> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  Wire& then(const Wire& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }   // NOLINT: reads as a value in expectations

 private:
  Bytes bytes_;
};

// Encodes through the public form into a stream of exactly SizeOf bytes and
// checks that Encode filled it.
template <class M, class T>
Bytes Encode(const T& value) {
  const int size = M::SizeOf(value);
  auto stream = std::make_shared<conduit::ByteStream>(static_cast<std::size_t>(size));
  M::Encode(stream, value, nullptr, nullptr);
  EXPECT_EQ(stream->Size(), static_cast<std::size_t>(size)) << "SizeOf differs from what Encode wrote";
  return Bytes(stream->Data(), stream->Data() + stream->Size());
}

template <class M, class T>
Bytes EncodeEnum(T value) {
  auto stream = std::make_shared<conduit::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
  M::Encode(stream, value, nullptr);
  return Bytes(stream->Data(), stream->Data() + stream->Size());
}

// Decodes one value through the public form; `consumed` (if given) receives
// how many bytes it took.
template <class M>
auto Decode(const Bytes& bytes, std::size_t* consumed = nullptr) {
  auto stream = std::make_shared<conduit::ByteStream>(bytes.data(), bytes.size());
  auto value = M::Decode(stream, nullptr, nullptr);
  if (consumed != nullptr) *consumed = bytes.size() - stream->Remaining();
  return value;
}

template <class M>
auto DecodeEnum(const Bytes& bytes) {
  auto stream = std::make_shared<conduit::ByteStream>(bytes.data(), bytes.size());
  return M::Decode(stream, nullptr);
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_TYPES_WIRE_BYTES_H
