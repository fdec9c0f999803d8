/*
 * Gives two small value types their comparison, text form and wire form. Each marshaller comes in
 * two layers: the overloads taking shared pointers dereference the stream and pass on to the
 * nested overloads, which do the work through the runtime's string and int marshallers. The wire
 * carries no field names or tags from this code, so SizeOf, Encode and Decode of a type must agree
 * on the same fields, and Encode and Decode on their order.
 */
#include <vemra/iface/gearhand/gearhand.h>

#include <ostream>
#include <tuple>
#include <utility>

namespace vemra::iface::gearhand {

// The class's only virtual function is defined out of line, which under the usual GCC and Clang
// ABI places its vtable in this library alone.
InterfaceBrokers::~InterfaceBrokers() = default;

PrintMode::PrintMode(std::string name, int speed) : name_(std::move(name)), speed_(speed) {}

MediaTrayInfo::MediaTrayInfo(int trayId, std::string mediaName) : trayId_(trayId), mediaName_(std::move(mediaName)) {}

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values.
bool operator==(const PrintMode& a, const PrintMode& b) {
  return std::tie(a.name_, a.speed_) == std::tie(b.name_, b.speed_);
}

bool operator<(const PrintMode& a, const PrintMode& b) {
  // The name decides first and the speed only breaks ties: ("A", 90) comes before ("B", 10), and
  // ("A", 60) before ("A", 90).
  return std::tie(a.name_, a.speed_) < std::tie(b.name_, b.speed_);
}

bool operator==(const MediaTrayInfo& a, const MediaTrayInfo& b) {
  return std::tie(a.trayId_, a.mediaName_) == std::tie(b.trayId_, b.mediaName_);
}

bool operator<(const MediaTrayInfo& a, const MediaTrayInfo& b) {
  // Trays sort by number before medium, so (2, "Z") comes before (3, "A").
  return std::tie(a.trayId_, a.mediaName_) < std::tie(b.trayId_, b.mediaName_);
}

std::ostream& operator<<(std::ostream& out, const PrintMode& value) {
  return out << "PrintMode; name=" << value.getName() << "; speed=" << value.getSpeed();
}

std::ostream& operator<<(std::ostream& out, const MediaTrayInfo& value) {
  return out << "MediaTrayInfo; tray_id=" << value.getTrayId() << "; media_name=" << value.getMediaName();
}

// ---- PrintMode on the wire: Name, Speed

int PrintModeMarshaller::SizeOf(const PrintMode& value) {
  // Adds up exactly the two parts that Encode writes; a new field has to be added here as well.
  return conduit::StringMarshaller::SizeOf(value.getName()) + conduit::IntMarshaller::SizeOf(value.getSpeed());
}

void PrintModeMarshaller::Encode(conduit::ByteStream& stream, const PrintMode& value,
                                 const std::shared_ptr<conduit::ConnectionHandler>&,
                                 const std::shared_ptr<InterfaceBrokers>&) {
  conduit::StringMarshaller::Encode(stream, value.getName());
  conduit::IntMarshaller::Encode(stream, value.getSpeed());
}

PrintMode PrintModeMarshaller::Decode(conduit::ByteStream& stream, const std::shared_ptr<conduit::ConnectionHandler>&,
                                      const std::shared_ptr<InterfaceBrokers>&) {
  // The fields are read into locals, one statement each, because C++ leaves the evaluation order
  // of function arguments open; reading them inside the constructor call could take the speed
  // before the name.
  std::string name = conduit::StringMarshaller::Decode(stream);
  const int speed = conduit::IntMarshaller::Decode(stream);
  return PrintMode(std::move(name), speed);
}

void PrintModeMarshaller::Encode(std::shared_ptr<conduit::ByteStream> stream, const PrintMode& value,
                                 std::shared_ptr<conduit::ConnectionHandler> connection,
                                 std::shared_ptr<InterfaceBrokers> brokers) {
  // Passing *stream selects the nested overload, so this does not call itself. The stream must not
  // be null, while the connection and the brokers may be, since they are only passed along.
  Encode(*stream, value, connection, brokers);
}

PrintMode PrintModeMarshaller::Decode(std::shared_ptr<conduit::ByteStream> stream,
                                      std::shared_ptr<conduit::ConnectionHandler> connection,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  return Decode(*stream, connection, brokers);
}

// ---- MediaTrayInfo on the wire: TrayId, MediaName

int MediaTrayInfoMarshaller::SizeOf(const MediaTrayInfo& value) {
  return conduit::IntMarshaller::SizeOf(value.getTrayId()) + conduit::StringMarshaller::SizeOf(value.getMediaName());
}

void MediaTrayInfoMarshaller::Encode(conduit::ByteStream& stream, const MediaTrayInfo& value,
                                     const std::shared_ptr<conduit::ConnectionHandler>&,
                                     const std::shared_ptr<InterfaceBrokers>&) {
  // The number goes first here, the reverse of PrintMode, where the text leads.
  conduit::IntMarshaller::Encode(stream, value.getTrayId());
  conduit::StringMarshaller::Encode(stream, value.getMediaName());
}

MediaTrayInfo MediaTrayInfoMarshaller::Decode(conduit::ByteStream& stream,
                                              const std::shared_ptr<conduit::ConnectionHandler>&,
                                              const std::shared_ptr<InterfaceBrokers>&) {
  // Separate statements again fix the read order: the number, then the text. If either read
  // throws, no partly filled value reaches the caller.
  const int trayId = conduit::IntMarshaller::Decode(stream);
  std::string mediaName = conduit::StringMarshaller::Decode(stream);
  return MediaTrayInfo(trayId, std::move(mediaName));
}

void MediaTrayInfoMarshaller::Encode(std::shared_ptr<conduit::ByteStream> stream, const MediaTrayInfo& value,
                                     std::shared_ptr<conduit::ConnectionHandler> connection,
                                     std::shared_ptr<InterfaceBrokers> brokers) {
  Encode(*stream, value, connection, brokers);
}

MediaTrayInfo MediaTrayInfoMarshaller::Decode(std::shared_ptr<conduit::ByteStream> stream,
                                              std::shared_ptr<conduit::ConnectionHandler> connection,
                                              std::shared_ptr<InterfaceBrokers> brokers) {
  // The value is returned on its own, and the stream stays advanced past what was read.
  return Decode(*stream, connection, brokers);
}

}  // namespace vemra::iface::gearhand
