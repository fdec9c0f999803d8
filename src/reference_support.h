// What every marshaller of an interface reference does, written once; the
// generated marshallers (korvelmarshaller_references.inc) add the texts of
// their reports. Internal to the component.
//
// A reference is the object's id on the connection, 4 raw bytes. The side
// that owns the objects of an interface (the traits say which) sends a local
// object through its stub and receives its ids back as the object itself; the
// other side sends proxies by their ids and receives ids as proxies.
//
// Traits of an interface (generated):
//   Interface, Proxy           the interface and its proxy class
//   kOwnedByServer             whether its objects live on the server
//   kMakeProxy, kMakeStub, kGetInstance   the broker's operations for it
//   Name()                     its name in the runtime's stub table
//
// The factories handed to the runtime read the record's broker when they run,
// and make nothing when the record has none. Stateless; any thread.
#ifndef KORVEL_SRC_REFERENCE_SUPPORT_H
#define KORVEL_SRC_REFERENCE_SUPPORT_H

#include <vemra/iface/korvel/brokers.h>
#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/wire.h>

#include <memory>
#include <utility>

namespace vemra::iface::Korvel::refs {

inline constexpr int kReferenceSize = 4;

// How an Encode ended. Only kWritten has written anything.
enum class Encoded {
  kWritten,
  kEmpty,                       // an empty pointer
  kNotAProxyOfThisConnection,   // on the non-owning side: a local object, or a proxy of another connection
  kNoStub,                      // on the owning side: the runtime or the broker made no stub
};

inline void WriteId(conduit::ByteStream& stream, int id) {
  unsigned char bytes[kReferenceSize];
  conduit::PutInt32(bytes, id);
  stream.Write(bytes, kReferenceSize);
}

inline int ReadId(conduit::ByteStream& stream) { return conduit::GetInt32(stream.Read(kReferenceSize)); }

template <class Traits>
bool OnOwningSide(conduit::ConnectionHandler& connection) {
  return connection.IsServer() == Traits::kOwnedByServer;
}

// The stub factory for `object`: it keeps the object alive for as long as the
// runtime keeps the factory.
template <class Traits>
conduit::StubFactory StubFactoryFor(std::shared_ptr<typename Traits::Interface> object,
                                    std::shared_ptr<InterfaceBrokers> brokers) {
  return [object = std::move(object), brokers = std::move(brokers)](
             void* address, int id, std::shared_ptr<conduit::ConnectionHandler> connection)
             -> std::shared_ptr<conduit::IStub> {
    if (!brokers || !brokers->broker) return nullptr;
    return ((*brokers->broker).*Traits::kMakeStub)(address, id, std::move(connection), brokers, object);
  };
}

template <class Traits>
conduit::ProxyFactory ProxyFactoryFor(std::shared_ptr<InterfaceBrokers> brokers) {
  return [brokers = std::move(brokers)](int id, std::shared_ptr<conduit::ConnectionHandler> connection)
             -> std::shared_ptr<conduit::IProxy> {
    if (!brokers || !brokers->broker) return nullptr;
    return ((*brokers->broker).*Traits::kMakeProxy)(id, std::move(connection), brokers);
  };
}

// The id a proxy stands for, when it may be sent on `connection`: it must be
// a proxy, and one of the component's own proxy classes must belong to this
// very connection (a proxy made by a broker of another class cannot tell, and
// is taken at its word).
template <class Traits>
bool ProxyIdOnConnection(typename Traits::Interface& object, const std::shared_ptr<conduit::ConnectionHandler>& connection,
                         int& id) {
  auto* proxy = dynamic_cast<conduit::IProxy*>(&object);
  if (proxy == nullptr) return false;
  auto* own = dynamic_cast<typename Traits::Proxy*>(&object);
  if (own != nullptr && own->GetConnectionHandler() != connection) return false;
  id = proxy->GetObjectId();
  return true;
}

// Writes the reference, or nothing when the value has no wire form.
template <class Traits>
Encoded Encode(conduit::ByteStream& stream, const std::shared_ptr<typename Traits::Interface>& object,
               const WireContext& wire) {
  if (!object) return Encoded::kEmpty;
  if (!wire.connection) return Encoded::kNotAProxyOfThisConnection;
  if (OnOwningSide<Traits>(*wire.connection)) {
    const std::shared_ptr<conduit::IStub> stub = wire.connection->GetOrCreateStub(
        static_cast<void*>(object.get()), Traits::Name(), StubFactoryFor<Traits>(object, wire.brokers));
    if (!stub) return Encoded::kNoStub;
    WriteId(stream, stub->GetObjectId());
    return Encoded::kWritten;
  }
  int id = 0;
  if (!ProxyIdOnConnection<Traits>(*object, wire.connection, id)) return Encoded::kNotAProxyOfThisConnection;
  WriteId(stream, id);
  return Encoded::kWritten;
}

// The object a reference names, or empty (the caller reports).
template <class Traits>
std::shared_ptr<typename Traits::Interface> Decode(conduit::ByteStream& stream, const WireContext& wire) {
  const int id = ReadId(stream);
  if (!wire.connection) return nullptr;
  if (OnOwningSide<Traits>(*wire.connection)) {
    std::shared_ptr<conduit::IStub> stub = wire.connection->GetStub(id);
    if (!stub || !wire.brokers || !wire.brokers->broker) return nullptr;
    return ((*wire.brokers->broker).*Traits::kGetInstance)(std::move(stub));
  }
  return std::dynamic_pointer_cast<typename Traits::Interface>(
      wire.connection->GetOrCreateProxy(id, ProxyFactoryFor<Traits>(wire.brokers)));
}

}  // namespace vemra::iface::Korvel::refs

#endif  // KORVEL_SRC_REFERENCE_SUPPORT_H
