// The simulator's clients: one record per connection, holding what the
// client registered (its device clients and suspend clients), who it is,
// and the queue through which every call back to it is made.
//
// Why a queue per client. A call back waits for the client's answer, and a
// client may be slow, stuck or hostile. So nothing of the simulator calls a
// client directly: the engine thread and the runtime's threads only post
// the call to that client's queue and go on, and a worker of the client's
// own makes the calls in order, each within the callback deadline. One
// client's slowness therefore never delays another's callbacks, nor the
// engine. A client that misses the deadline is dropped, with a log line
// saying so: its connection is closed, and what it registered and queued
// goes with it.
//
// Every call to a client has that deadline, releases included: the last
// reference to a client's object is let go on that client's worker
// (Release, ReleasedByItsClient), never on the engine's thread or on a
// serving thread of someone else's request, so a client that does not
// answer the release of its object is dropped like one that does not
// answer a call back. (The server's runtime bounds every other call it
// makes, a release in a stub among them, by the same deadline.)
//
// Why loss watches. A client killed or gone leaves its proxies here; they
// would hold its connection's descriptors and memory until a call back to
// it failed. Each record watches its connection (conduit::WatchLoss) and is
// dropped the moment the connection is lost: its objects are released, its
// queue is emptied, and the engine drops its queued sets and sheets
// (through `onGone`).
//
// Threads: every operation from any thread. The lock of Clients (and each
// record's own) guards only the maps, lists and queues; no call back, no
// release of a proxy and no log write happens under it. A worker starts
// when a call is posted to an idle client and ends after a short idle time,
// so an idle client costs no thread.
#ifndef KORVEL_TOOLS_PRINTD_CLIENTS_H
#define KORVEL_TOOLS_PRINTD_CLIENTS_H

#include "common/peer.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/peer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace printd {

namespace korvel = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;

class Clients;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // What a console shows of a client.
  struct Info {
    std::uint64_t serial = 0;
    std::string name;                  // "c3"
    conduit::PeerIdentity identity;
    std::vector<std::string> deviceClients, suspendClients;   // "PrintDeviceClient#1"
    std::size_t queued = 0;            // calls back waiting in its queue
    std::string inCall;                // the call back being made now, if any
    std::chrono::milliseconds inCallFor{0};
  };

  // "c3 (pid 4242, user alice (1000))"; "this process" for objects of the
  // simulator's own process that came without a connection.
  const std::string& Name() const { return name_; }
  // "c3"
  const std::string& ShortName() const { return shortName_; }
  // Who to drop the client's work with in the engine: its connection.
  const void* Owner() const { return owner_; }
  std::shared_ptr<conduit::ConnectionHandler> Connection() const { return connection_.lock(); }
  bool Gone() const;

  // Queues `call` (described by `text`, e.g. "ProgressMonitor#5.reportComplete1(...)")
  // for the client's worker. False when the client is gone: nothing is queued.
  // What `call` holds is let go on the worker, within the deadline too.
  bool Post(std::string text, std::function<void()> call);
  // Lets go of `proxy` (one of this client's objects, named `name`) on the
  // worker: its release is a call to the client like any other. When the
  // client is gone it is let go at once (its connection is closed, so the
  // release returns at once).
  void Release(std::string name, std::shared_ptr<void> proxy);

  // What the client registered. False when it is gone (nothing is kept).
  bool AddDeviceClient(const std::shared_ptr<korvel::IPrintDeviceClient>& client);
  bool AddSuspendClient(const std::shared_ptr<korvel::IPrinterSuspendClient>& client);
  // True when it was registered. Takes the caller's reference too: both go
  // on the worker (Release).
  bool RemoveDeviceClient(std::shared_ptr<korvel::IPrintDeviceClient> client);
  bool RemoveSuspendClient(std::shared_ptr<korvel::IPrinterSuspendClient> client);
  std::vector<std::shared_ptr<korvel::IPrintDeviceClient>> DeviceClients() const;
  std::vector<std::shared_ptr<korvel::IPrinterSuspendClient>> SuspendClients() const;

  Info Describe() const;

  Client(std::weak_ptr<Clients> clients, const std::shared_ptr<conduit::ConnectionHandler>& connection);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  friend class Clients;
  struct Task {
    std::string text;
    std::function<void()> call;
  };
  void Work(const std::shared_ptr<Clients>& clients);
  // Takes everything the client holds; the caller lets it go outside the lock.
  struct Held {
    std::vector<std::shared_ptr<korvel::IPrintDeviceClient>> deviceClients;
    std::vector<std::shared_ptr<korvel::IPrinterSuspendClient>> suspendClients;
    std::deque<Task> queue;
    conduit::LossWatch watch;
  };
  Held TakeAll();
  void ReleaseBoth(std::string name, std::shared_ptr<void> first, std::shared_ptr<void> second);

  // Weak: a client's record may outlive the set of clients (a holder of one
  // of its objects lets go late); it then takes no more calls.
  const std::weak_ptr<Clients> clients_;
  const std::weak_ptr<conduit::ConnectionHandler> connection_;
  const void* const owner_;
  const std::uint64_t serial_;
  const conduit::PeerIdentity identity_;
  const std::string shortName_, name_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool gone_ = false;
  bool working_ = false;   // a worker thread runs for this client
  std::deque<Task> queue_;
  std::string inCall_;
  std::chrono::steady_clock::time_point inCallSince_;
  std::vector<std::shared_ptr<korvel::IPrintDeviceClient>> deviceClients_;
  std::vector<std::shared_ptr<korvel::IPrinterSuspendClient>> suspendClients_;
  conduit::LossWatch watch_;
};

// Made with std::make_shared: each worker holds the set while it runs, so a
// worker never outlives it.
class Clients : public std::enable_shared_from_this<Clients> {
 public:
  // `deadline`: how long a client may take to answer a call back (zero: no
  // limit). `onGone(owner)` runs once per client that goes, on the thread
  // that saw it go, with no lock held.
  Clients(std::shared_ptr<Log> log, std::chrono::milliseconds deadline, std::function<void(const void*)> onGone);
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // The record of the client behind `object`'s connection, made (and its
  // connection watched) when first seen. The record of a client that is
  // gone is never handed out: a late object of a lost connection gets a
  // record that is gone at once.
  template <class I>
  std::shared_ptr<Client> Of(const std::shared_ptr<I>& object);
  std::shared_ptr<Client> OfConnection(const std::shared_ptr<conduit::ConnectionHandler>& connection);

  std::vector<std::shared_ptr<Client>> All() const;
  // Drops `client` (once): its connection is closed, its objects released,
  // its queue emptied; `why` ends the log line ("left", "did not answer ...").
  void Drop(const std::shared_ptr<Client>& client, const std::string& why);
  // Waits, at most `grace`, until no client has calls back queued or in progress.
  void Drain(std::chrono::milliseconds grace);
  // Drops every client and waits, at most `grace`, for the workers to end.
  void Shutdown(std::chrono::milliseconds grace);

  std::chrono::milliseconds Deadline() const { return deadline_; }
  Log& Logger() const { return *log_; }

 private:
  friend class Client;
  void WorkerStarted();
  void WorkerEnded();

  const std::shared_ptr<Log> log_;
  const std::chrono::milliseconds deadline_;
  const std::function<void(const void*)> onGone_;

  mutable std::mutex mutex_;
  std::condition_variable workersDone_;
  int workers_ = 0;
  bool shutDown_ = false;
  std::map<const void*, std::shared_ptr<Client>> byConnection_;
  std::shared_ptr<Client> local_;   // objects of this process, without a connection
};

// Gives every call this process makes over the connections accepted from
// now on the callback deadline (SocketSettings::callDeadline; zero: none):
// what the workers' own deadlines do not cover, a release that a stub makes
// when a request's arguments go, say, cannot hold a thread for longer.
void BoundEveryCallToClients(std::chrono::milliseconds deadline);

// The connection behind an object of the interface: the proxy's, or empty
// for a local object.
std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IPrintDeviceClient>& o);
std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IPrinterSuspendClient>& o);
std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IProgressMonitor>& o);

template <class I>
std::shared_ptr<Client> Clients::Of(const std::shared_ptr<I>& object) {
  return OfConnection(ConnectionBehind(object));
}

// `proxy`, held so that when its last holder lets go, its release is made by
// its client's worker within the deadline (Client::Release), not on the
// thread that happened to let go: the engine's, or a serving thread.
template <class I>
std::shared_ptr<I> ReleasedByItsClient(Clients& clients, std::shared_ptr<I> proxy) {
  if (!proxy) return proxy;
  std::shared_ptr<Client> client = clients.Of(proxy);
  std::string name = korvel_tools::Name(proxy);
  I* const object = proxy.get();
  return std::shared_ptr<I>(object, [client = std::move(client), name = std::move(name),
                                     proxy = std::move(proxy)](I*) mutable {
    client->Release(std::move(name), std::move(proxy));
  });
}

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CLIENTS_H
