// Connector: registering servers and reaching them.
//
// A client of a component registered in this process gets an in-process pair
// whose server end answers the root through the registration's factory.
// Otherwise it connects over a socket to the component's address
// (socket/end.h). A registered server also listens at its addresses
// (socket/listener.h), so clients in other processes and on other machines
// reach it.
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/loopback.h>

#include "server_registry.h"
#include "socket/address.h"
#include "socket/end.h"
#include "socket/listener.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vemra::proglibs::conduit {
namespace {

std::string AddressText(const std::string& address) { return address.empty() ? "the default address" : address; }

std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::shared_ptr<detail::Server>& server,
                                                    const std::vector<std::string>& modules) {
  LoopbackPair pair = MakeLoopbackPair(modules);
  detail::HookServerEnd(server, *std::static_pointer_cast<detail::ConnectionEnd>(pair.server));
  if (!detail::AddConnection(*server, pair.server)) {
    throw ConnectError("no server for component " + server->component + " at " + AddressText(server->address) +
                       ": it was withdrawn while connecting");
  }
  detail::AnnounceConnection(*server, pair.server);
  return pair.client;
}

// Whether a client that names `address` means the server registered here.
bool NamesServer(const detail::Server& server, const std::string& address) {
  return address.empty() ||
         std::find(server.addresses.begin(), server.addresses.end(), address) != server.addresses.end() ||
         std::find(server.listening.begin(), server.listening.end(), address) != server.listening.end();
}

}  // namespace

std::vector<std::string> ListeningAddresses(const std::string& component) {
  const std::shared_ptr<detail::Server> server = detail::FindServer(component);
  return server ? server->listening : std::vector<std::string>();
}

Ipc::IServerListener::~IServerListener() = default;
void Ipc::IServerListener::ClientConnected() {}
void Ipc::IServerListener::Disconnected() {}

IReceiver::~IReceiver() = default;
void IReceiver::LogCall(std::shared_ptr<ConnectionHandler>, int) {}
void IReceiver::Receive(std::shared_ptr<ConnectionHandler>) {}
void IReceiver::Disconnected(std::shared_ptr<ConnectionHandler>) {}

// Keeps the header's private type opaque.
struct Connector::Registration {
  std::shared_ptr<detail::Server> server;
  std::shared_ptr<detail::SocketListener> listener;
};

namespace {

// Stops accepting over the socket first, so no client arrives while the
// server's connections close.
void WithdrawServer(const std::shared_ptr<detail::SocketListener>& listener,
                    const std::shared_ptr<detail::Server>& server) {
  if (listener) listener->Stop();
  detail::Withdraw(server);
}

}  // namespace

Connector::Connector() = default;

Connector::~Connector() {
  // A connector that goes away withdraws its server. Its weak pointer has
  // already expired, so the closing connections call none of its hooks.
  UnregisterServerImpl();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& component, const std::string& address,
                                                          const std::vector<std::string>& modules) {
  const std::shared_ptr<detail::Server> server = detail::FindServer(component);
  if (server && NamesServer(*server, address)) return ConnectInProcess(server, modules);
  return detail::ConnectOverSocket(component, address, modules);
}

void Connector::RegisterServerImpl(const std::string& component, bool serveOnCallingThread,
                                   const std::string& rootInterfaceName, void* rootObject,
                                   StubFactory rootStubFactory, const std::vector<std::string>& modules) {
  auto server = std::make_shared<detail::Server>();
  server->component = component;
  server->rootInterfaceName = rootInterfaceName;
  server->rootObject = rootObject;
  server->rootFactory = std::move(rootStubFactory);
  server->modules = modules;
  server->protocolChecksum = protocolChecksum_;
  server->owner = weak_from_this();
  std::vector<detail::SocketAddress> addresses = detail::ResolveListenAddresses(component);
  for (const detail::SocketAddress& address : addresses) server->addresses.push_back(address.text);
  server->address = server->addresses.front();
  // Bound before the server is published: when another server holds an
  // address, nothing of this registration is visible.
  const auto registration =
      std::make_shared<Registration>(Registration{server, detail::SocketListener::Open(server, std::move(addresses))});
  server->listening = registration->listener->Addresses();
  server->address = server->listening.front();   // with socket activation, where the inherited socket lies
  std::shared_ptr<Registration> earlier;
  try {
    // Recorded while the registry is locked: whoever connects to the server
    // can also unregister it at once.
    detail::Publish(server, [&] { earlier = std::atomic_exchange(&registration_, registration); });
  } catch (...) {
    registration->listener->Stop();
    throw;
  }
  // A connector offers one server at a time.
  if (earlier) WithdrawServer(earlier->listener, earlier->server);
  if (!serveOnCallingThread) {
    registration->listener->Start();
    return;
  }
  registration->listener->Serve();
  std::unique_lock<std::mutex> lock(server->mutex);
  server->withdrawn.wait(lock, [&] { return server->unregistered; });
}

void Connector::UnregisterServerImpl() {
  const std::shared_ptr<Registration> registration = std::atomic_exchange(&registration_, {});
  if (registration) WithdrawServer(registration->listener, registration->server);
}

void Connector::SetProtocolChecksum(const std::string& checksum) { protocolChecksum_ = checksum; }

}  // namespace vemra::proglibs::conduit
