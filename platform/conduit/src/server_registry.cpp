/*
 * Keeps one process-wide map from component name to server and ties each server to its
 * connections. Publish puts a server in the map, FindServer reads it, and Withdraw takes it out.
 * Withdraw also sets the flag that AddConnection tests under the same server mutex, so a new end
 * either lands in the list that Withdraw closes or is turned away.
 */
#include "server_registry.h"

#include <vemra/proglibs/conduit/errors.h>

#include <algorithm>
#include <map>

namespace vemra::proglibs::conduit::detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Server>> servers;
};

// Never destroyed: connectors are process-wide objects of other libraries,
// whose destructors (at exit, in an order this library does not control) may
// still withdraw their registrations.
Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void Publish(const std::shared_ptr<Server>& server, const std::function<void()>& onPublished) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // emplace leaves an existing entry untouched, and the throw comes before onPublished, so a
  // duplicate name changes neither the map nor the caller's record.
  if (!registry.servers.emplace(server->component, server).second) {
    throw ConnectError("a server for component " + server->component + " is already registered in this process");
  }
  if (onPublished) onPublished();
}

std::shared_ptr<Server> FindServer(const std::string& component) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.servers.find(component);
  return found != registry.servers.end() ? found->second : nullptr;
}

void Withdraw(const std::shared_ptr<Server>& server) {
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.servers.find(server->component);
    // The name may by now belong to a newer server, so a repeated withdrawal of an old one must
    // not remove its successor.
    if (found != registry.servers.end() && found->second == server) registry.servers.erase(found);
  }
  std::vector<std::weak_ptr<ConnectionHandler>> connections;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->unregistered = true;
    // Leaves the list empty, so a second call finds nothing to close.
    connections.swap(server->connections);
  }
  server->withdrawn.notify_all();
  for (const auto& weak : connections) {
    // The locked pointer keeps the end alive throughout Close; ends that are already destroyed are
    // skipped.
    if (const auto end = weak.lock()) end->Close();
  }
}

void HookServerEnd(const std::shared_ptr<Server>& server, ConnectionEnd& end) {
  end.SetRoot(server->rootObject, server->rootFactory);
  const std::weak_ptr<Connector> owner = server->owner;
  end.SetCallLogger([owner](const std::shared_ptr<ConnectionHandler>& connection, int objectId) {
    if (const auto connector = owner.lock()) connector->LogCall(connection, objectId);
  });
  end.AddLossHook([owner](const std::shared_ptr<ConnectionHandler>& connection) {
    if (const auto connector = owner.lock()) {
      // Both bases declare a Disconnected, one with the connection and one without; each cast says
      // which is meant.
      static_cast<IReceiver&>(*connector).Disconnected(connection);
      static_cast<Ipc::IServerListener&>(*connector).Disconnected();
    }
  });
}

bool AddConnection(Server& server, const std::shared_ptr<ConnectionHandler>& end) {
  std::lock_guard<std::mutex> lock(server.mutex);
  if (server.unregistered) return false;
  auto& list = server.connections;
  // Dropping expired entries on each addition keeps a long-lived server's list from growing with
  // every past client.
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }), list.end());
  list.push_back(end);
  return true;
}

void AnnounceConnection(const Server& server, const std::shared_ptr<ConnectionHandler>& end) {
  if (const auto connector = server.owner.lock()) {
    connector->Receive(end);
    connector->ClientConnected();
  }
}

}  // namespace vemra::proglibs::conduit::detail
