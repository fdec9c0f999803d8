#include "printd/clients.h"

#include "common/peer.h"

#include <vemra/proglibs/conduit/deadline.h>
#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/runtime_view.h>
#include <vemra/proglibs/conduit/settings.h>

#include <algorithm>
#include <thread>

namespace printd {

namespace {

// How long a worker with nothing to do waits for more before it ends.
constexpr auto kIdleWorker = std::chrono::milliseconds(500);

std::string ShortNameOf(std::uint64_t serial) { return serial == 0 ? "local" : "c" + std::to_string(serial); }

template <class T>
bool Add(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.push_back(item);
  return true;
}

template <class T>
std::shared_ptr<T> Remove(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  const auto found = std::find(list.begin(), list.end(), item);
  if (found == list.end()) return nullptr;
  std::shared_ptr<T> removed = std::move(*found);
  list.erase(found);
  return removed;
}

}  // namespace

void BoundEveryCallToClients(std::chrono::milliseconds deadline) {
  conduit::SocketSettings settings = conduit::GetSocketSettings();
  settings.callDeadline = deadline;
  conduit::SetSocketSettings(settings);
}

std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IPrintDeviceClient>& o) {
  return korvel_tools::ConnectionOf(o);
}
std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IPrinterSuspendClient>& o) {
  return korvel_tools::ConnectionOf(o);
}
std::shared_ptr<conduit::ConnectionHandler> ConnectionBehind(const std::shared_ptr<korvel::IProgressMonitor>& o) {
  return korvel_tools::ConnectionOf(o);
}

// ---- Client

Client::Client(std::weak_ptr<Clients> clients, const std::shared_ptr<conduit::ConnectionHandler>& connection)
    : clients_(std::move(clients)),
      connection_(connection),
      owner_(connection.get()),
      serial_(conduit::SerialOf(connection)),
      identity_(connection ? conduit::IdentityOf(connection) : conduit::PeerIdentity{}),
      shortName_(ShortNameOf(serial_)),
      name_(connection ? shortName_ + " (" + identity_.Describe() + ")" : std::string("this process")) {}

Client::~Client() = default;

bool Client::Gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

bool Client::Post(std::string text, std::function<void()> call) {
  const std::shared_ptr<Clients> clients = clients_.lock();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_ || !clients) return false;
    queue_.push_back(Task{std::move(text), std::move(call)});
    if (!working_) {
      working_ = true;
      start = true;
    } else {
      wake_.notify_one();
    }
  }
  if (start) {
    clients->WorkerStarted();
    std::thread([self = shared_from_this(), clients] { self->Work(clients); }).detach();
  }
  return true;
}

void Client::Release(std::string name, std::shared_ptr<void> proxy) {
  if (!proxy) return;
  // When the client is gone the proxy goes here, outside every lock.
  Post("the release of " + name, [proxy = std::move(proxy)]() mutable { proxy.reset(); });
}

void Client::Work(const std::shared_ptr<Clients>& owner) {
  Clients& clients = *owner;
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kIdleWorker, [this] { return gone_ || !queue_.empty(); });
      if (gone_ || queue_.empty()) {
        working_ = false;
        break;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      inCall_ = task.text;
      inCallSince_ = std::chrono::steady_clock::now();
    }
    if (clients.Logger().Enabled(Log::kCallbacks)) clients.Logger().Write(Log::kCallbacks, "back  " + shortName_ + ": " + task.text);
    std::string failure;
    const std::uint64_t missedBefore = conduit::DeadlinesMissed();
    {
      const conduit::CallDeadline deadline(clients.Deadline());
      try {
        task.call();
      } catch (const conduit::DeadlineError&) {
        // counted below
      } catch (const std::exception& error) {
        failure = error.what();
      }
      // What the call held (proxies, records) goes here, outside the lock
      // and within the deadline: a proxy that goes is released, and a
      // release the client does not answer counts like any other call.
      task.call = nullptr;
    }
    const bool missed = conduit::DeadlinesMissed() != missedBefore;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inCall_.clear();
    }
    const std::string text = std::move(task.text);
    if (missed) {
      clients.Drop(shared_from_this(), "did not answer " + text + " within " +
                                           std::to_string(clients.Deadline().count()) + " ms: dropped");
      std::lock_guard<std::mutex> lock(mutex_);
      working_ = false;
      break;
    }
    if (!failure.empty()) clients.Logger().Write(Log::kErrors, "the call back to " + name_ + " failed: " + failure);
  }
  clients.WorkerEnded();
}

bool Client::AddDeviceClient(const std::shared_ptr<korvel::IPrintDeviceClient>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return false;
  Add(deviceClients_, client);
  return true;
}

bool Client::AddSuspendClient(const std::shared_ptr<korvel::IPrinterSuspendClient>& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) return false;
  Add(suspendClients_, client);
  return true;
}

bool Client::RemoveDeviceClient(std::shared_ptr<korvel::IPrintDeviceClient> client) {
  std::shared_ptr<korvel::IPrintDeviceClient> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = Remove(deviceClients_, client);
  }
  const bool wasRegistered = removed != nullptr;
  // The caller's reference and ours go on the worker: the last one releases
  // the client's object, which is a call to the client like any other.
  std::string name = korvel_tools::Name(client);
  ReleaseBoth(std::move(name), std::move(removed), std::move(client));
  return wasRegistered;
}

bool Client::RemoveSuspendClient(std::shared_ptr<korvel::IPrinterSuspendClient> client) {
  std::shared_ptr<korvel::IPrinterSuspendClient> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed = Remove(suspendClients_, client);
  }
  const bool wasRegistered = removed != nullptr;
  std::string name = korvel_tools::Name(client);
  ReleaseBoth(std::move(name), std::move(removed), std::move(client));
  return wasRegistered;
}

void Client::ReleaseBoth(std::string name, std::shared_ptr<void> first, std::shared_ptr<void> second) {
  if (!first && !second) return;
  Post("the release of " + name, [first = std::move(first), second = std::move(second)]() mutable {
    first.reset();
    second.reset();
  });
}

std::vector<std::shared_ptr<korvel::IPrintDeviceClient>> Client::DeviceClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceClients_;
}

std::vector<std::shared_ptr<korvel::IPrinterSuspendClient>> Client::SuspendClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspendClients_;
}

Client::Info Client::Describe() const {
  Info info;
  info.serial = serial_;
  info.name = shortName_;
  info.identity = identity_;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : deviceClients_) info.deviceClients.push_back(korvel_tools::Name(c));
  for (const auto& c : suspendClients_) info.suspendClients.push_back(korvel_tools::Name(c));
  info.queued = queue_.size();
  info.inCall = inCall_;
  if (!inCall_.empty()) {
    info.inCallFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           inCallSince_);
  }
  return info;
}

Client::Held Client::TakeAll() {
  Held held;
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  held.deviceClients.swap(deviceClients_);
  held.suspendClients.swap(suspendClients_);
  held.queue.swap(queue_);
  held.watch = std::move(watch_);
  wake_.notify_all();
  return held;
}

// ---- Clients

Clients::Clients(std::shared_ptr<Log> log, std::chrono::milliseconds deadline, std::function<void(const void*)> onGone)
    : log_(std::move(log)), deadline_(deadline), onGone_(std::move(onGone)) {}

Clients::~Clients() { Shutdown(std::chrono::seconds(2)); }

std::shared_ptr<Client> Clients::OfConnection(const std::shared_ptr<conduit::ConnectionHandler>& connection) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection) {
      if (!local_) local_ = std::make_shared<Client>(weak_from_this(), nullptr);
      return local_;
    }
    const auto found = byConnection_.find(connection.get());
    if (found != byConnection_.end()) return found->second;
    client = std::make_shared<Client>(weak_from_this(), connection);
    if (shutDown_) {
      client->TakeAll();
      return client;
    }
    byConnection_.emplace(connection.get(), client);
  }
  // With no lock held: on a connection that is lost already the watch runs at once.
  conduit::LossWatch watch =
      conduit::WatchLoss(connection, [this, weak = std::weak_ptr<Client>(client)] {
        if (const auto gone = weak.lock()) Drop(gone, "left");
      });
  {
    std::lock_guard<std::mutex> lock(client->mutex_);
    if (!client->gone_) {
      client->watch_ = std::move(watch);
      return client;
    }
  }
  return client;   // `watch` (its function has run) goes here, outside every lock
}

std::vector<std::shared_ptr<Client>> Clients::All() const {
  std::vector<std::shared_ptr<Client>> all;
  std::lock_guard<std::mutex> lock(mutex_);
  if (local_) all.push_back(local_);
  for (const auto& [key, client] : byConnection_) all.push_back(client);
  return all;
}

void Clients::Drop(const std::shared_ptr<Client>& client, const std::string& why) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = byConnection_.find(client->owner_);
    if (found == byConnection_.end() || found->second != client) return;   // dropped already
    byConnection_.erase(found);
  }
  Client::Held held = client->TakeAll();
  // A client dropped for its silence learns it: its connection closes (which
  // also ends the calls back that still wait on it). The loss watch this runs
  // finds the client dropped already.
  if (const auto connection = client->Connection()) connection->Close();
  log_->Write(Log::kJobs, client->Name() + " " + why +
                              (held.queue.empty() ? std::string()
                                                  : "; " + std::to_string(held.queue.size()) +
                                                        (held.queue.size() == 1 ? " call back" : " calls back") +
                                                        " to it dropped"));
  if (onGone_) onGone_(client->owner_);
  // `held` goes here: the proxies are released (their connection is closed,
  // so the releases return at once) and the watch is withdrawn.
}

void Clients::Drain(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool busy = false;
    for (const auto& client : All()) {
      const Client::Info info = client->Describe();
      busy = busy || info.queued > 0 || !info.inCall.empty();
    }
    if (!busy || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Clients::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    for (auto& [key, client] : byConnection_) all.push_back(client);
  }
  for (const auto& client : all) Drop(client, "was let go: the server shuts down");
  std::shared_ptr<Client> local;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local = std::move(local_);
  }
  if (local) local->TakeAll();
  std::unique_lock<std::mutex> lock(mutex_);
  workersDone_.wait_for(lock, grace, [this] { return workers_ == 0; });
}

void Clients::WorkerStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++workers_;
}

void Clients::WorkerEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --workers_;
  workersDone_.notify_all();
}

}  // namespace printd
