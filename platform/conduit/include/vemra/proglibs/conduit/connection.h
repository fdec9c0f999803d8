/// @file
/// Objects on a connection and the connection itself.
///
/// Ids. Each connection end numbers the local objects it makes stubs for from
/// 1 upwards and never reuses an id; id 0 is the server's root object.
///
/// Counting. A stub counts the references its peer holds; a proxy counts the
/// references it holds and gives them back in one release when it dies. The
/// runtime raises a stub's count when the same object is sent again and a
/// proxy's count when the same id arrives again, and it calls a stub's count
/// operations only under its table lock, so finding-and-raising and
/// lowering-and-dropping never interleave. The proxy table holds proxies
/// weakly: it never keeps one alive.
///
/// Threads. Requests are delivered on the runtime's threads (or, for the
/// in-process pair, on the sending thread). No runtime lock is held while a
/// stub's Receive, a factory or an implementation runs.
#ifndef VEMRA_PROGLIBS_CONDUIT_CONNECTION_H
#define VEMRA_PROGLIBS_CONDUIT_CONNECTION_H

#include <vemra/proglibs/conduit/byte_stream.h>
#include <vemra/proglibs/conduit/export.h>

#include <functional>
#include <memory>
#include <string>

namespace vemra::proglibs::conduit {

class ConnectionHandler;

/// The local side of an object made known to the peer.
class CONDUIT_API IStub {
 public:
  virtual ~IStub();
  /// The object's id on the connection (0 for the server's root object).
  virtual int GetObjectId() = 0;
  /// The local object this stub serves.
  virtual void* GetObject() = 0;
  /// Serves one request. `request` is positioned after the object id. An empty
  /// reply, or an exception, makes the runtime answer with an error reply.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  /// The peer received one more reference to the object.
  virtual void IncreaseReferenceCount() = 0;
  /// The peer gave `count` references back; the count that remains.
  virtual int DecreaseReferenceCount(int count) = 0;
  /// May this stub serve requests of that module? Asked before Receive.
  virtual bool AcceptsModule(int moduleId) = 0;
};

/// The remote side of an object: what the peer's id stands for here.
class CONDUIT_API IProxy {
 public:
  virtual ~IProxy();
  /// The id of the remote object on the connection.
  virtual int GetObjectId() = 0;
  /// One more reference to the same id arrived; the proxy gives it back on release.
  virtual void IncreaseReferenceCount() = 0;
};

/// Makes the stub of a local object sent to the peer, with the id the runtime gives it.
using StubFactory =
    std::function<std::shared_ptr<IStub>(void* object, int objectId, std::shared_ptr<ConnectionHandler>)>;
/// Makes the proxy for an object id that arrived from the peer.
using ProxyFactory = std::function<std::shared_ptr<IProxy>(int objectId, std::shared_ptr<ConnectionHandler>)>;

/// One end of a connection. Abstract, with exactly these operations, so that
/// tests and tools can decorate an end with one of their own that forwards to
/// another. Every operation is thread-safe.
class CONDUIT_API ConnectionHandler {
 public:
  virtual ~ConnectionHandler();

  /// True for the end that accepted the connection (the server's).
  virtual bool IsServer() = 0;
  /// The index of `module` in the connection's module list; ProtocolError if absent.
  virtual unsigned char GetModuleId(const std::string& module) = 0;
  /// An empty message of exactly `size` bytes.
  virtual std::shared_ptr<ByteStream> Allocate(unsigned size) = 0;
  /// Sends a request that begins with the target's object id. StreamError when
  /// its size differs from what was allocated. With waitForReply, blocks until
  /// the reply arrives and returns it, or returns empty when the connection is
  /// lost (at once for every waiting caller and for every later call); throws
  /// RemoteError when the peer answered with an error. Without, returns empty
  /// at once.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) = 0;
  /// Gives a stream that was read back to the runtime.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;

  /// The stub of `objectId` on this end, or empty.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  /// The stub of (object, interfaceName), its count raised by 1, or a new one
  /// from the factory with a fresh id.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                 const StubFactory& factory) = 0;
  /// The live proxy of `objectId`, its count raised by 1, or a new one from the factory.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, const ProxyFactory& factory) = 0;
  /// Drops the entry of `objectId` unless it already holds a new live proxy.
  virtual void RemoveProxy(int objectId) = 0;
  /// Calls stub->DecreaseReferenceCount(count) and drops the stub from the
  /// table when the result is 0 or less.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          const std::string& interfaceName) = 0;

  /// False once the connection is lost or closed; it never comes back.
  virtual bool IsConnected() = 0;
  /// Drops the connection, as if it were lost. Idempotent.
  virtual void Close() = 0;
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_CONNECTION_H
