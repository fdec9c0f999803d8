/// @file
/// pixelforms: a sibling interface component whose types Korvel's records embed.
#ifndef VEMRA_IFACE_PIXELFORMS_PIXELFORMS_H
#define VEMRA_IFACE_PIXELFORMS_PIXELFORMS_H

#include <vemra/iface/pixelforms/export.h>
#include <vemra/proglibs/conduit/conduit.h>

#include <iosfwd>
#include <memory>

namespace vemra::iface::pixelforms {

namespace conduit = ::vemra::proglibs::conduit;

/// The component's brokers record. Korvel's own record has it as a virtual
/// base, so one record serves every component a message touches.
struct PIXELFORMS_API InterfaceBrokers {
  virtual ~InterfaceBrokers();
};

/// int as the fixed underlying type: a variable holds any 32-bit value, also
/// one no enumerator names (a decoded value is not checked).
enum BitmapColorType : int {
  BITMAPCOLORTYPE_GRAY = 0,
  BITMAPCOLORTYPE_RGB = 1,
  BITMAPCOLORTYPE_CMYK = 2,
};

/// The value's name; "unknown BitmapColorType" for a number no enumerator names.
PIXELFORMS_API std::ostream& operator<<(std::ostream& out, BitmapColorType value);

/// Wire form: 4 bytes, the value as a signed 32-bit little-endian integer.
/// Decode throws conduit::StreamError when fewer than 4 bytes remain. The
/// connection is accepted (it may be empty) and not used.
struct PIXELFORMS_API BitmapColorTypeMarshaller {
  /// Always 4.
  static int SizeOf(BitmapColorType) { return 4; }

  /// Nested form, for marshallers that embed the value.
  static void Encode(conduit::ByteStream& stream, BitmapColorType value) {
    unsigned char bytes[4];
    conduit::PutInt32(bytes, static_cast<int>(value));
    stream.Write(bytes, 4);
  }
  /// Nested form: reads the value.
  static BitmapColorType Decode(conduit::ByteStream& stream) {
    return static_cast<BitmapColorType>(conduit::GetInt32(stream.Read(4)));
  }

  /// The public form: appends the value.
  static void Encode(std::shared_ptr<conduit::ByteStream> stream, BitmapColorType value,
                     std::shared_ptr<conduit::ConnectionHandler> connection);
  /// The public form: reads the value.
  static BitmapColorType Decode(std::shared_ptr<conduit::ByteStream> stream,
                                std::shared_ptr<conduit::ConnectionHandler> connection);
};

}  // namespace vemra::iface::pixelforms

#endif  // VEMRA_IFACE_PIXELFORMS_PIXELFORMS_H
