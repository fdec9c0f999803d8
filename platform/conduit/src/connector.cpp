// Connector: registering servers and reaching them.
//
// A client of a component registered in this process gets an in-process pair
// whose server end answers the root through the registration's factory.
// Otherwise there is, for now, no server to reach: a transport between
// processes plugs in where ConnectImpl throws ConnectError, and where
// RegisterServerImpl publishes the server (see server_registry.h for what it
// does with each accepted connection).
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/loopback.h>

#include "server_registry.h"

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

}  // namespace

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
};

Connector::Connector() = default;

Connector::~Connector() {
  // A connector that goes away withdraws its server. Its weak pointer has
  // already expired, so the closing connections call none of its hooks.
  UnregisterServerImpl();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& component, const std::string& address,
                                                          const std::vector<std::string>& modules) {
  const std::shared_ptr<detail::Server> server = detail::FindServer(component);
  if (server && (address.empty() || address == server->address)) return ConnectInProcess(server, modules);
  throw ConnectError("no server for component " + component + " at " + AddressText(address));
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
  const auto registration = std::make_shared<Registration>(Registration{server});
  std::shared_ptr<Registration> earlier;
  // Recorded while the registry is locked: whoever connects to the server can
  // also unregister it at once.
  detail::Publish(server, [&] { earlier = std::atomic_exchange(&registration_, registration); });
  // A connector offers one server at a time.
  if (earlier) detail::Withdraw(earlier->server);
  if (!serveOnCallingThread) return;
  std::unique_lock<std::mutex> lock(server->mutex);
  server->withdrawn.wait(lock, [&] { return server->unregistered; });
}

void Connector::UnregisterServerImpl() {
  const std::shared_ptr<Registration> registration = std::atomic_exchange(&registration_, {});
  if (registration) detail::Withdraw(registration->server);
}

void Connector::SetProtocolChecksum(const std::string& checksum) { protocolChecksum_ = checksum; }

}  // namespace vemra::proglibs::conduit
