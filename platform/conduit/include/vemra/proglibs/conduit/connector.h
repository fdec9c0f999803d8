/// @file
/// Connector: how a component offers a server and how clients reach it.
///
/// A component derives one connector and calls the protected operations:
/// RegisterServerImpl on the server side, ConnectImpl on the client side.
/// A client reaches a server registered in the same process in process;
/// otherwise it connects to the server's address (see settings.h).
#ifndef VEMRA_PROGLIBS_CONDUIT_CONNECTOR_H
#define VEMRA_PROGLIBS_CONDUIT_CONNECTOR_H

#include <vemra/proglibs/conduit/connection.h>
#include <vemra/proglibs/conduit/export.h>

#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit {

/// The server-side hooks without a connection.
namespace Ipc {
/// What a connector hears about its server's clients; the defaults do nothing.
/// Called on runtime threads.
class CONDUIT_API IServerListener {
 public:
  virtual ~IServerListener();
  /// A client connected (after IReceiver::Receive).
  virtual void ClientConnected();
  /// A client's connection was lost or closed (after IReceiver::Disconnected).
  virtual void Disconnected();
};
}  // namespace Ipc

/// What a connector hears about each connection of its server; the defaults
/// do nothing. Called on runtime threads, with no runtime lock held.
class CONDUIT_API IReceiver {
 public:
  virtual ~IReceiver();
  /// A request for `objectId` arrived on `connection` (called before it is served).
  virtual void LogCall(std::shared_ptr<ConnectionHandler> connection, int objectId);
  /// A client connected on `connection`.
  virtual void Receive(std::shared_ptr<ConnectionHandler> connection);
  /// `connection` was lost or closed.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection);
};

/// The base of a component's connector (see the file's comment). Held by a
/// std::shared_ptr, so that the runtime can call its hooks while it lives.
class CONDUIT_API Connector : public IReceiver,
                              public Ipc::IServerListener,
                              public std::enable_shared_from_this<Connector> {
 public:
  Connector();
  /// Withdraws the server it registered, if any.
  virtual ~Connector();

 protected:
  /// A connection to the server registered as `component`: in process when it
  /// is registered here, otherwise at `address` (empty: the component's
  /// configured or default address). ConnectError names the component and the
  /// address when nobody answers.
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& component, const std::string& address,
                                                 const std::vector<std::string>& modules);

  /// Offers a server. Requests for object id 0 on each accepted connection
  /// reach a stub that `rootStubFactory` makes for `rootObject`, once per
  /// connection. With serveOnCallingThread, serves on the calling thread until
  /// UnregisterServerImpl; otherwise serves on runtime threads and returns.
  void RegisterServerImpl(const std::string& component, bool serveOnCallingThread,
                          const std::string& rootInterfaceName, void* rootObject, StubFactory rootStubFactory,
                          const std::vector<std::string>& modules);

  /// Withdraws the server: stops accepting, closes its connections (their
  /// waiting callers return) and releases what they held.
  void UnregisterServerImpl();

  /// The checksum the handshake gives clients; set before RegisterServerImpl.
  void SetProtocolChecksum(const std::string& checksum);

 private:
  struct Registration;
  std::shared_ptr<Registration> registration_;
  std::string protocolChecksum_;
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_CONNECTOR_H
