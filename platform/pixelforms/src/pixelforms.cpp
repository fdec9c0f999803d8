/*
 * Supplies the names of the colour types and the marshaller overloads that take shared pointers,
 * which forward to the inline ones in the header.
 */
#include <vemra/iface/pixelforms/pixelforms.h>

#include <ostream>

namespace vemra::iface::pixelforms {

InterfaceBrokers::~InterfaceBrokers() = default;

std::ostream& operator<<(std::ostream& out, BitmapColorType value) {
  switch (value) {
    case BITMAPCOLORTYPE_GRAY:
      return out << "BITMAPCOLORTYPE_GRAY";
    case BITMAPCOLORTYPE_RGB:
      return out << "BITMAPCOLORTYPE_RGB";
    case BITMAPCOLORTYPE_CMYK:
      return out << "BITMAPCOLORTYPE_CMYK";
  }
  // Reached by a decoded number outside the enumerators, such as 7, since the switch has no
  // default.
  return out << "unknown BitmapColorType";
}

void BitmapColorTypeMarshaller::Encode(std::shared_ptr<conduit::ByteStream> stream, BitmapColorType value,
                                       std::shared_ptr<conduit::ConnectionHandler>) {
  // The stream must not be null, as it is dereferenced here.
  Encode(*stream, value);
}

BitmapColorType BitmapColorTypeMarshaller::Decode(std::shared_ptr<conduit::ByteStream> stream,
                                                  std::shared_ptr<conduit::ConnectionHandler>) {
  return Decode(*stream);
}

}  // namespace vemra::iface::pixelforms
