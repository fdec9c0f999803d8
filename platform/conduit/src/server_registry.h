// The process-wide registry of servers, internal to the runtime.
//
// A registration (Server) is shared by the registry, the connector that made
// it and the hooks of its connections. Every transport that accepts a client
// for a registered server does the same three things with the new server end:
// HookServerEnd (root, call log, loss hooks), AddConnection (so that
// withdrawing the server closes it) and AnnounceConnection (the connector's
// connect hooks), in this order, with no lock held.
//
// Locks: the registry's mutex guards the map, each Server's mutex guards its
// state and connection list. Neither is held while user code runs or while a
// connection is closed, and neither is taken while holding the other.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SERVER_REGISTRY_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SERVER_REGISTRY_H

#include <vemra/proglibs/conduit/connector.h>

#include "connection_end.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

struct Server {
  // Fixed once the server is published in the registry.
  std::string component;
  std::string address;   // the first address it listens at, for messages
  // Every address it listens at: as written, and as ListeningAddresses
  // reports them (with the port it got for port 0). A client that names one
  // of them is served in process.
  std::vector<std::string> addresses;
  std::vector<std::string> listening;
  std::string rootInterfaceName;
  void* rootObject = nullptr;
  StubFactory rootFactory;
  std::vector<std::string> modules;
  std::string protocolChecksum;
  // Hooks call the connector only while it lives; one that was never owned by
  // a shared_ptr gets no hook calls.
  std::weak_ptr<Connector> owner;

  std::mutex mutex;
  std::condition_variable withdrawn;   // signalled once `unregistered` is set
  bool unregistered = false;
  std::vector<std::weak_ptr<ConnectionHandler>> connections;   // server ends
};

// Publishes `server` under its component name; ConnectError when that
// component is already registered in this process. `onPublished` runs under
// the registry's lock (it must run no user code), so that whoever finds the
// server also sees what it records.
void Publish(const std::shared_ptr<Server>& server, const std::function<void()>& onPublished);

// The server registered as `component`, or empty.
std::shared_ptr<Server> FindServer(const std::string& component);

// Takes the server out of the registry, wakes a thread serving on it and
// closes its connections (their waiting callers return empty). Idempotent.
void Withdraw(const std::shared_ptr<Server>& server);

// Root object, call log and loss hooks of a new server end.
void HookServerEnd(const std::shared_ptr<Server>& server, ConnectionEnd& end);

// Records a new server end; false (and the end is left alone) when the
// server was withdrawn meanwhile.
bool AddConnection(Server& server, const std::shared_ptr<ConnectionHandler>& end);

// The connector's hooks for a new client: Receive(end), then ClientConnected().
void AnnounceConnection(const Server& server, const std::shared_ptr<ConnectionHandler>& end);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SERVER_REGISTRY_H
