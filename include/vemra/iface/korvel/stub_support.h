/// @file
/// What every stub of the component is built from.
///
/// A stub wraps a local implementation object that has been made known to the
/// other side of a connection. The runtime owns it through a shared pointer,
/// hands it each request addressed to the object and counts the references the
/// other side holds through its count operations.
///
/// StubCore keeps the state that is the same for every interface, in this
/// order: the object's address as the runtime knows it, its id, the
/// implementation (kept alive by the stub), the connection, the brokers record,
/// the count of references not yet given back, and the connection's number for
/// the module "korvel". StubCall is one request being served: it reads the
/// module id and the method id, decodes, gives the request back and builds the
/// reply. The generated stubs add one switch over the method ids and one small
/// handler per method.
///
/// Threads: Receive runs on whatever thread the runtime gives; the stub keeps
/// no state between calls. The count is atomic, so that it stays right even if
/// a runtime called the count operations from two threads at once.
/// Failures: exceptions of the runtime, of the marshallers and of the
/// implementation pass through to the runtime, which answers the caller with
/// an error.
#ifndef VEMRA_IFACE_KORVEL_STUB_SUPPORT_H
#define VEMRA_IFACE_KORVEL_STUB_SUPPORT_H

#include <vemra/iface/korvel/export.h>
#include <vemra/iface/korvel/wire.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace vemra::iface::Korvel::detail {

/// One request being served, from the method id on.
class KORVEL_EXPORT StubCall {
 public:
  /// Reads the module id (not compared: the runtime routed the request here)
  /// and the method id; StreamError when the request is shorter than that.
  StubCall(std::shared_ptr<conduit::ByteStream> request, std::shared_ptr<conduit::ConnectionHandler> connection,
           const std::shared_ptr<InterfaceBrokers>& brokers);

  int MethodId() const { return methodId_; }
  conduit::ByteStream& Request() const { return *request_; }
  const std::shared_ptr<conduit::ConnectionHandler>& Connection() const { return connection_; }
  /// The context arguments and results are decoded and encoded with: the
  /// connection the request came on and the stub's brokers.
  const WireContext& Wire() const { return wire_; }

  /// Gives the request back to the connection, once the arguments are decoded
  /// and before the implementation runs.
  void ArgumentsDecoded();

  /// The 0-byte reply of a method without result and of the release request.
  std::shared_ptr<conduit::ByteStream> EmptyReply() const;

  /// A reply of exactly the result's size with the result encoded. A value the
  /// marshaller refused to encode (it made its report and wrote nothing) gives
  /// no reply, so the caller receives an error instead of a short message.
  template <class Marshaller, class T>
  std::shared_ptr<conduit::ByteStream> Reply(const T& result) const {
    std::shared_ptr<conduit::ByteStream> reply = connection_->Allocate(static_cast<unsigned>(Marshaller::SizeOf(result)));
    Marshaller::Encode(*reply, result, wire_);
    return Complete(std::move(reply));
  }

  /// `reply` when it has been written to its full size, else empty.
  static std::shared_ptr<conduit::ByteStream> Complete(std::shared_ptr<conduit::ByteStream> reply);

 private:
  std::shared_ptr<conduit::ByteStream> request_;
  std::shared_ptr<conduit::ConnectionHandler> connection_;
  WireContext wire_;
  int methodId_;
};

/// The fetching of the module id, shared by every StubCore.
KORVEL_EXPORT unsigned char KorvelModuleId(conduit::ConnectionHandler& connection);

/// Serves a release request: reads the count and gives that many references of
/// `self` back through the stub's own connection (the runtime lowers the count
/// and drops the stub at 0); answers with a 0-byte reply.
KORVEL_EXPORT std::shared_ptr<conduit::ByteStream> ServeRelease(StubCall& call,
                                                                const std::shared_ptr<conduit::IStub>& self,
                                                                conduit::ConnectionHandler& ownConnection,
                                                                const std::string& interfaceName);

template <class Interface>
class StubCore {
 public:
  /// Takes the brokers over without copying them. `implementation` and
  /// `connection` must not be empty; the module id is fetched from the
  /// connection (ProtocolError when it does not carry "korvel").
  StubCore(void* object, int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
           std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<Interface> implementation)
      : object_(object),
        objectId_(objectId),
        implementation_(std::move(implementation)),
        connection_(std::move(connection)),
        brokers_(std::move(brokers)),
        moduleId_(KorvelModuleId(*connection_)) {}

  void* Object() const { return object_; }
  int ObjectId() const { return objectId_; }
  const std::shared_ptr<Interface>& Implementation() const { return implementation_; }
  conduit::ConnectionHandler& Connection() const { return *connection_; }
  const std::shared_ptr<InterfaceBrokers>& Brokers() const { return brokers_; }

  void IncreaseReferenceCount() { referenceCount_.fetch_add(1); }
  /// The count left; it may be negative (the caller reports that). The count
  /// comes from the peer, so the subtraction wraps instead of overflowing.
  int DecreaseReferenceCount(int count) {
    const unsigned previous = static_cast<unsigned>(referenceCount_.fetch_sub(count));
    return static_cast<int>(previous - static_cast<unsigned>(count));
  }

 private:
  void* const object_;
  const int objectId_;
  const std::shared_ptr<Interface> implementation_;
  const std::shared_ptr<conduit::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  std::atomic<int> referenceCount_{1};
  const unsigned char moduleId_;
};

}  // namespace vemra::iface::Korvel::detail

#endif  // VEMRA_IFACE_KORVEL_STUB_SUPPORT_H
