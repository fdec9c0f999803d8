/// @file
/// What every proxy of the component is built from.
///
/// A proxy stands in for an object that lives on the other side of a
/// connection. Its state is the same for every interface: the object's id, the
/// connection, the brokers record, the connection's number for the module
/// "korvel", the count of references it holds and the lock around raising that
/// count. ProxyCore keeps them, in that order, and does what every proxy method
/// does: size and allocate one request, write the header, send it and wait,
/// give the reply back. The generated proxies add only their arguments and, for
/// the three methods with a result, the decoding of the result.
///
/// Threads: a call may come from any thread; nothing here holds a lock while it
/// waits for a reply. Failures: the runtime's exceptions (StreamError,
/// RemoteError, ProtocolError) pass through unchanged; a lost connection shows
/// as an empty reply.
#ifndef VEMRA_IFACE_KORVEL_PROXY_SUPPORT_H
#define VEMRA_IFACE_KORVEL_PROXY_SUPPORT_H

#include <vemra/iface/korvel/export.h>
#include <vemra/iface/korvel/wire.h>

#include <memory>
#include <mutex>

namespace vemra::iface::Korvel::detail {

/// The header of every request: object id (4), module id (1), method id (4).
inline constexpr int kRequestHeaderSize = 9;

class KORVEL_EXPORT ProxyCore {
 public:
  /// Fetches the module id from `connection` (ProtocolError when the connection
  /// does not carry "korvel"). `connection` must not be empty.
  ProxyCore(int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
            std::shared_ptr<InterfaceBrokers> brokers);
  ~ProxyCore();
  ProxyCore(const ProxyCore&) = delete;
  ProxyCore& operator=(const ProxyCore&) = delete;

  int ObjectId() const { return objectId_; }
  const std::shared_ptr<conduit::ConnectionHandler>& Connection() const { return connection_; }

  /// The context the arguments and the result are encoded and decoded with. It
  /// refers to this core's members: it must not outlive the proxy.
  WireContext Wire() const { return WireContext{connection_, brokers_}; }

  /// A request of exactly 9 + `argumentsSize` bytes with the header written.
  std::shared_ptr<conduit::ByteStream> Request(int methodId, int argumentsSize) const;

  /// Sends a request and waits; the reply, or empty when the connection was lost.
  std::shared_ptr<conduit::ByteStream> Send(std::shared_ptr<conduit::ByteStream> request) const;

  /// Sends a request of a method without result, waits, and gives the (empty)
  /// reply back. A lost connection is not an error here.
  void SendWithoutResult(std::shared_ptr<conduit::ByteStream> request) const;

  /// Gives a reply back to the connection; an empty pointer is ignored.
  void Free(std::shared_ptr<conduit::ByteStream> reply) const;

  /// Raises the count under the count lock (the runtime received another
  /// reference to the same object).
  void IncreaseReferenceCount();

  /// Sends the release request (the release id and the count, 13 bytes), waits,
  /// gives the reply back and takes the proxy out of the connection's table.
  /// Reads the count without the lock: it runs when nobody else holds the proxy.
  void Release(int releaseId);

  /// What a proxy's destructor does: `release` (the proxy's own Release) inside
  /// a guard that swallows every exception. When it failed before reaching the
  /// table, the proxy is taken out of the table all the same, so the table is
  /// left with no entry for a dead proxy.
  template <class ReleaseFunction>
  void ReleaseOnDestruction(ReleaseFunction&& release) noexcept {
    try {
      release();
    } catch (...) {
      RemoveFromTableQuietly();
    }
  }

 private:
  void RemoveFromTableQuietly() noexcept;

  const int objectId_;
  const std::shared_ptr<conduit::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const unsigned char moduleId_;
  int referenceCount_ = 1;
  std::mutex countLock_;
};

}  // namespace vemra::iface::Korvel::detail

#endif  // VEMRA_IFACE_KORVEL_PROXY_SUPPORT_H
