// Connector: the process-wide registry of servers and the in-process path.
//
// A registration lives in the registry under its component name. A client of
// a component registered in this process gets an in-process pair whose server
// end answers the root through the registration's factory. The connector's
// hooks run on the end's threads through a weak pointer to the connector, so
// a connector that is being destroyed (or was never owned by a shared_ptr) is
// never called.
//
// No lock of the registry or of a registration is held while user code runs
// (factories, hooks, stubs), nor while connections are closed.
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/loopback.h>

#include "connection_end.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace vemra::proglibs::conduit {
namespace {

// One registered server, shared by the registry, its connector and the hooks
// of its in-process connections.
struct Server {
  std::string component;
  std::string address;   // empty: the component's default address
  std::string rootInterfaceName;
  void* rootObject = nullptr;
  StubFactory rootFactory;
  std::vector<std::string> modules;
  std::string protocolChecksum;
  std::weak_ptr<Connector> owner;

  std::mutex mutex;
  std::condition_variable withdrawn;
  bool unregistered = false;
  std::vector<std::weak_ptr<ConnectionHandler>> connections;   // in-process server ends
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Server>> servers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Server> FindServer(const std::string& component) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.servers.find(component);
  return found != registry.servers.end() ? found->second : nullptr;
}

std::string AddressText(const std::string& address) { return address.empty() ? "the default address" : address; }

// Hooks the server end of an in-process connection to its registration: root
// object, call log and loss go to the connector while it lives.
void HookServerEnd(const std::shared_ptr<Server>& server, detail::ConnectionEnd& end) {
  end.SetRoot(server->rootObject, server->rootFactory);
  std::weak_ptr<Connector> owner = server->owner;
  end.SetCallLogger([owner](const std::shared_ptr<ConnectionHandler>& connection, int objectId) {
    if (const auto connector = owner.lock()) connector->LogCall(connection, objectId);
  });
  end.AddLossHook([owner](const std::shared_ptr<ConnectionHandler>& connection) {
    if (const auto connector = owner.lock()) {
      static_cast<IReceiver&>(*connector).Disconnected(connection);
      static_cast<Ipc::IServerListener&>(*connector).Disconnected();
    }
  });
}

// Adds a server end to the registration; false when it was withdrawn meanwhile.
bool AddConnection(Server& server, const std::shared_ptr<ConnectionHandler>& end) {
  std::lock_guard<std::mutex> lock(server.mutex);
  if (server.unregistered) return false;
  auto& list = server.connections;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }), list.end());
  list.push_back(end);
  return true;
}

std::shared_ptr<ConnectionHandler> ConnectInProcess(const std::shared_ptr<Server>& server,
                                                    const std::vector<std::string>& modules) {
  LoopbackPair pair = MakeLoopbackPair(modules);
  const auto serverEnd = std::dynamic_pointer_cast<detail::ConnectionEnd>(pair.server);
  HookServerEnd(server, *serverEnd);
  if (!AddConnection(*server, pair.server)) {
    throw ConnectError("server for component " + server->component + " was withdrawn while connecting");
  }
  if (const auto connector = server->owner.lock()) {
    connector->Receive(pair.server);
    connector->ClientConnected();
  }
  return pair.client;
}

// Takes the server out of the registry, wakes a thread serving on it and
// closes its in-process connections (their waiting callers return empty).
void Withdraw(const std::shared_ptr<Server>& server) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.servers.find(server->component);
    if (found != registry.servers.end() && found->second == server) registry.servers.erase(found);
  }
  std::vector<std::weak_ptr<ConnectionHandler>> connections;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->unregistered = true;
    connections.swap(server->connections);
  }
  server->withdrawn.notify_all();
  for (const auto& weak : connections) {
    if (const auto end = weak.lock()) end->Close();
  }
}

}  // namespace

Ipc::IServerListener::~IServerListener() = default;
void Ipc::IServerListener::ClientConnected() {}
void Ipc::IServerListener::Disconnected() {}

IReceiver::~IReceiver() = default;
void IReceiver::LogCall(std::shared_ptr<ConnectionHandler>, int) {}
void IReceiver::Receive(std::shared_ptr<ConnectionHandler>) {}
void IReceiver::Disconnected(std::shared_ptr<ConnectionHandler>) {}

// The registration is held as a Server; this wrapper keeps the header's
// private type opaque.
struct Connector::Registration {
  std::shared_ptr<Server> server;
};

Connector::Connector() = default;

Connector::~Connector() {
  // A connector that goes away withdraws its server; its weak pointer has
  // already expired, so the closing connections call none of its hooks.
  UnregisterServerImpl();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& component, const std::string& address,
                                                          const std::vector<std::string>& modules) {
  const std::shared_ptr<Server> server = FindServer(component);
  if (server && (address.empty() || address == server->address)) return ConnectInProcess(server, modules);
  throw ConnectError("no server for component " + component + " at " + AddressText(address));
}

void Connector::RegisterServerImpl(const std::string& component, bool serveOnCallingThread,
                                   const std::string& rootInterfaceName, void* rootObject,
                                   StubFactory rootStubFactory, const std::vector<std::string>& modules) {
  auto server = std::make_shared<Server>();
  server->component = component;
  server->rootInterfaceName = rootInterfaceName;
  server->rootObject = rootObject;
  server->rootFactory = std::move(rootStubFactory);
  server->modules = modules;
  server->protocolChecksum = protocolChecksum_;
  server->owner = weak_from_this();
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.servers.emplace(component, server).second) {
      throw ConnectError("a server for component " + component + " is already registered in this process");
    }
  }
  // A connector offers one server at a time; an earlier one is withdrawn.
  auto registration = std::make_shared<Registration>(Registration{server});
  const std::shared_ptr<Registration> earlier = std::atomic_exchange(&registration_, registration);
  if (earlier) Withdraw(earlier->server);
  if (!serveOnCallingThread) return;
  std::unique_lock<std::mutex> lock(server->mutex);
  server->withdrawn.wait(lock, [&] { return server->unregistered; });
}

void Connector::UnregisterServerImpl() {
  const std::shared_ptr<Registration> registration = std::atomic_exchange(&registration_, {});
  if (registration) Withdraw(registration->server);
}

void Connector::SetProtocolChecksum(const std::string& checksum) { protocolChecksum_ = checksum; }

}  // namespace vemra::proglibs::conduit
