#include <vemra/proglibs/conduit/marshallers.h>

#include <limits>
#include <string>

namespace vemra::proglibs::conduit {

void StringMarshaller::Encode(ByteStream& stream, const std::string& value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw StreamError("string of " + std::to_string(value.size()) + " bytes is too long for the wire");
  }
  // Length and bytes are checked against the free space together, so a string
  // that does not fit leaves the stream unchanged.
  if (4 + value.size() > stream.Capacity() - stream.Size()) {
    throw StreamError("write of a string of " + std::to_string(value.size()) + " bytes with " +
                      std::to_string(stream.Capacity() - stream.Size()) + " bytes free in a message of " +
                      std::to_string(stream.Capacity()) + " bytes");
  }
  IntMarshaller::Encode(stream, static_cast<int>(value.size()));
  stream.Write(value.data(), static_cast<unsigned>(value.size()));
}

std::string StringMarshaller::Decode(ByteStream& stream) {
  if (stream.Remaining() < 4) stream.Read(4);   // throws the read-past-end error
  // Peek at the length so that a refused string leaves the stream where it was.
  const int length = GetInt32(stream.Data() + stream.ReadPosition());
  if (length < 0) {
    throw StreamError("string length " + std::to_string(length) + " is negative");
  }
  const std::size_t available = stream.Remaining() - 4;
  if (static_cast<std::size_t>(length) > available) {
    throw StreamError("string length " + std::to_string(length) + " exceeds the " + std::to_string(available) +
                      " bytes remaining in a message of " + std::to_string(stream.Size()) + " bytes");
  }
  stream.Read(4);
  if (length == 0) return {};
  const auto* bytes = reinterpret_cast<const char*>(stream.Read(static_cast<unsigned>(length)));
  return std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace vemra::proglibs::conduit
