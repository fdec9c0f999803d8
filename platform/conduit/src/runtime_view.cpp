// The runtime's view of itself (runtime_view.h) and the registry of live
// connection ends behind it (end_registry.h).
#include <vemra/proglibs/conduit/runtime_view.h>

#include "connection_end.h"
#include "end_registry.h"
#include "thread_annotations.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace vemra::proglibs::conduit {
namespace detail {
namespace {

struct Registry {
  Mutex mutex;
  std::unordered_set<ConnectionEnd*> ends GUARDED_BY(mutex);
  // What the ends that are gone served, for the process's totals.
  MethodTable::RawTable retired GUARDED_BY(mutex);
};

// Never destroyed: ends may outlive static destruction (a connection a
// static object holds).
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

std::uint64_t NextEndSerial() { return nextSerial.fetch_add(1, std::memory_order_relaxed); }

void ListEnd(ConnectionEnd* end) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  registry.ends.insert(end);
}

void UnlistEnd(ConnectionEnd* end) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  if (registry.ends.erase(end) == 0) return;
  end->Served().AddTo(registry.retired);
}

}  // namespace detail

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  snapshot.taken = std::chrono::system_clock::now();
  detail::Registry& registry = detail::TheRegistry();
  detail::MethodTable::RawTable all;
  {
    detail::MutexLock lock(registry.mutex);
    all = registry.retired;
    snapshot.connections.reserve(registry.ends.size());
    for (detail::ConnectionEnd* end : registry.ends) {
      snapshot.connections.push_back(end->View());
      end->Served().AddTo(all);
    }
  }
  std::sort(snapshot.connections.begin(), snapshot.connections.end(),
            [](const ConnectionView& a, const ConnectionView& b) { return a.serial < b.serial; });
  snapshot.servedInAll = detail::MethodTable::StatsOf(all);
  return snapshot;
}

ConnectionView ViewOf(const std::shared_ptr<ConnectionHandler>& connection) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(connection);
  return end ? end->View() : ConnectionView{};
}

std::uint64_t SerialOf(const std::shared_ptr<ConnectionHandler>& connection) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(connection);
  return end ? end->Serial() : 0;
}

int ExportedId(const std::shared_ptr<ConnectionHandler>& connection, const void* object,
               const std::string& interfaceName) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(connection);
  return end ? end->ExportedIdOf(object, interfaceName) : 0;
}

std::shared_ptr<ConnectionHandler> ServingConnection() { return detail::ConnectionEnd::Serving(); }

}  // namespace vemra::proglibs::conduit
