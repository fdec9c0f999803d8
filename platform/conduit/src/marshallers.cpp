#include <vemra/proglibs/conduit/marshallers.h>

#include <string>

namespace vemra::proglibs::conduit {

// The error paths of the inline string marshaller, kept out of line so that
// the common path stays small.

void StringMarshaller::ThrowDoesNotFit(const ByteStream& stream, std::size_t length) {
  if (length > kMaxLength) {
    throw StreamError("string of " + std::to_string(length) + " bytes is too long for the wire");
  }
  throw StreamError("write of a string of " + std::to_string(length) + " bytes with " +
                    std::to_string(stream.Capacity() - stream.Size()) + " bytes free in a message of " +
                    std::to_string(stream.Capacity()) + " bytes");
}

void StringMarshaller::ThrowBadLength(ByteStream& stream) {
  if (stream.Remaining() < 4) stream.Read(4);   // throws the read-past-end error
  const int length = GetInt32(stream.Data() + stream.ReadPosition());
  if (length < 0) {
    throw StreamError("string length " + std::to_string(length) + " is negative");
  }
  throw StreamError("string length " + std::to_string(length) + " exceeds the " +
                    std::to_string(stream.Remaining() - 4) + " bytes remaining in a message of " +
                    std::to_string(stream.Size()) + " bytes");
}

}  // namespace vemra::proglibs::conduit
