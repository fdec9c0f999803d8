/// @file
/// gearhand: a sibling interface component whose types Korvel's records embed.
///
/// Values here are plain and unsynchronised: one object must not be changed
/// while another thread reads it. The marshallers are stateless.
#ifndef VEMRA_IFACE_GEARHAND_GEARHAND_H
#define VEMRA_IFACE_GEARHAND_GEARHAND_H

#include <vemra/iface/gearhand/export.h>
#include <vemra/proglibs/conduit/conduit.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace vemra::iface::gearhand {

namespace conduit = ::vemra::proglibs::conduit;

/// The component's brokers record. Korvel's own record has it as a virtual
/// base, so one record serves every component a message touches.
struct GEARHAND_API InterfaceBrokers {
  virtual ~InterfaceBrokers();
};

/// A print mode of the engine: its name and speed.
class GEARHAND_API PrintMode {
 public:
  /// An empty value: every field at its default.
  PrintMode() = default;
  /// A value with every field, in order.
  PrintMode(std::string name, int speed);

  /// The Name field.
  const std::string& getName() const { return name_; }
  /// Sets the Name field.
  void setName(std::string name) { name_ = std::move(name); }
  /// The Speed field.
  int getSpeed() const { return speed_; }
  /// Sets the Speed field.
  void setSpeed(int speed) { speed_ = speed; }

 private:
  friend GEARHAND_API bool operator==(const PrintMode& a, const PrintMode& b);
  friend GEARHAND_API bool operator<(const PrintMode& a, const PrintMode& b);

  std::string name_;
  int speed_ = 0;
};

/// A tray and the medium in it.
class GEARHAND_API MediaTrayInfo {
 public:
  /// An empty value: every field at its default.
  MediaTrayInfo() = default;
  /// A value with every field, in order.
  MediaTrayInfo(int trayId, std::string mediaName);

  /// The TrayId field.
  int getTrayId() const { return trayId_; }
  /// Sets the TrayId field.
  void setTrayId(int trayId) { trayId_ = trayId; }
  /// The MediaName field.
  const std::string& getMediaName() const { return mediaName_; }
  /// Sets the MediaName field.
  void setMediaName(std::string mediaName) { mediaName_ = std::move(mediaName); }

 private:
  friend GEARHAND_API bool operator==(const MediaTrayInfo& a, const MediaTrayInfo& b);
  friend GEARHAND_API bool operator<(const MediaTrayInfo& a, const MediaTrayInfo& b);

  int trayId_ = 0;
  std::string mediaName_;
};

/// Lexicographic over the fields in order; texts compare as unsigned bytes.
GEARHAND_API bool operator==(const PrintMode& a, const PrintMode& b);
/// Lexicographic over the fields in order; texts compare as unsigned bytes.
GEARHAND_API bool operator<(const PrintMode& a, const PrintMode& b);
/// Derived from == and <.
inline bool operator!=(const PrintMode& a, const PrintMode& b) { return !(a == b); }
/// Derived from == and <.
inline bool operator<=(const PrintMode& a, const PrintMode& b) { return !(b < a); }
/// Derived from == and <.
inline bool operator>(const PrintMode& a, const PrintMode& b) { return b < a; }
/// Derived from == and <.
inline bool operator>=(const PrintMode& a, const PrintMode& b) { return !(a < b); }

/// Lexicographic over the fields in order; texts compare as unsigned bytes.
GEARHAND_API bool operator==(const MediaTrayInfo& a, const MediaTrayInfo& b);
/// Lexicographic over the fields in order; texts compare as unsigned bytes.
GEARHAND_API bool operator<(const MediaTrayInfo& a, const MediaTrayInfo& b);
/// Derived from == and <.
inline bool operator!=(const MediaTrayInfo& a, const MediaTrayInfo& b) { return !(a == b); }
/// Derived from == and <.
inline bool operator<=(const MediaTrayInfo& a, const MediaTrayInfo& b) { return !(b < a); }
/// Derived from == and <.
inline bool operator>(const MediaTrayInfo& a, const MediaTrayInfo& b) { return b < a; }
/// Derived from == and <.
inline bool operator>=(const MediaTrayInfo& a, const MediaTrayInfo& b) { return !(a < b); }

/// "PrintMode; name=N; speed=60"
GEARHAND_API std::ostream& operator<<(std::ostream& out, const PrintMode& value);
/// "MediaTrayInfo; tray_id=3; media_name=M"
GEARHAND_API std::ostream& operator<<(std::ostream& out, const MediaTrayInfo& value);

/// Wire forms: PrintMode is Name (the runtime's string), then Speed (int);
/// MediaTrayInfo is TrayId (int), then MediaName (string). Decode throws
/// conduit::StreamError when the message ends early. The connection and the
/// brokers are accepted (either may be empty) and not used.
struct GEARHAND_API PrintModeMarshaller {
  /// The exact bytes the value takes on the wire.
  static int SizeOf(const PrintMode& value);

  /// Nested form, for marshallers that embed the value.
  static void Encode(conduit::ByteStream& stream, const PrintMode& value,
                     const std::shared_ptr<conduit::ConnectionHandler>& connection,
                     const std::shared_ptr<InterfaceBrokers>& brokers);
  /// Nested form: reads the value.
  static PrintMode Decode(conduit::ByteStream& stream, const std::shared_ptr<conduit::ConnectionHandler>& connection,
                          const std::shared_ptr<InterfaceBrokers>& brokers);

  /// The public form: appends the value.
  static void Encode(std::shared_ptr<conduit::ByteStream> stream, const PrintMode& value,
                     std::shared_ptr<conduit::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers);
  /// The public form: reads the value.
  static PrintMode Decode(std::shared_ptr<conduit::ByteStream> stream,
                          std::shared_ptr<conduit::ConnectionHandler> connection,
                          std::shared_ptr<InterfaceBrokers> brokers);
};

/// The wire form of MediaTrayInfo (see the file's comment).
struct GEARHAND_API MediaTrayInfoMarshaller {
  /// The exact bytes the value takes on the wire.
  static int SizeOf(const MediaTrayInfo& value);

  /// Nested form, for marshallers that embed the value.
  static void Encode(conduit::ByteStream& stream, const MediaTrayInfo& value,
                     const std::shared_ptr<conduit::ConnectionHandler>& connection,
                     const std::shared_ptr<InterfaceBrokers>& brokers);
  /// Nested form: reads the value.
  static MediaTrayInfo Decode(conduit::ByteStream& stream,
                              const std::shared_ptr<conduit::ConnectionHandler>& connection,
                              const std::shared_ptr<InterfaceBrokers>& brokers);

  /// The public form: appends the value.
  static void Encode(std::shared_ptr<conduit::ByteStream> stream, const MediaTrayInfo& value,
                     std::shared_ptr<conduit::ConnectionHandler> connection, std::shared_ptr<InterfaceBrokers> brokers);
  /// The public form: reads the value.
  static MediaTrayInfo Decode(std::shared_ptr<conduit::ByteStream> stream,
                              std::shared_ptr<conduit::ConnectionHandler> connection,
                              std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace vemra::iface::gearhand

#endif  // VEMRA_IFACE_GEARHAND_GEARHAND_H
