/*
 * Client registrations arrive on the runtime's threads while engine reports go out on the engine
 * thread, and the two meet in the client lists under one mutex. A report copies its list with
 * Snapshot, calls each client through CallBack without the lock, and passes those no longer
 * reachable to Forget, which the unregister calls use too. Recondition actions take the other way,
 * into the engine's command queue.
 */
#include "printd/device.h"

#include "printd/calls.h"
#include "printd/job_objects.h"

#include <algorithm>

namespace printd {

using namespace vemra::iface::Korvel;
using korvel_tools::Name;

PrintDevice::PrintDevice(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log)
    : engine_(std::move(engine)), log_(std::move(log)) {}

void PrintDevice::Serve(const std::shared_ptr<PrintDevice>& device) { RegisterServer(device); }

void PrintDevice::Withdraw() { UnregisterServer(); }

// Copies the list under the lock so that the caller can walk it without. A callback may then
// register or unregister on another thread without blocking on the mutex or invalidating the loop.
// A client removed after the copy may still get the report under way.
template <class I>
std::vector<std::shared_ptr<I>> PrintDevice::Snapshot(const std::vector<std::shared_ptr<I>>& list) {
  std::lock_guard<std::mutex> lock(mutex_);
  return list;
}

template <class I>
void PrintDevice::Forget(std::vector<std::shared_ptr<I>>& list, const std::shared_ptr<I>& gone) {
  std::shared_ptr<I> released;   // let go after the lock: a proxy's release is a call
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(list.begin(), list.end(), gone);
    // Not an error: the client may have unregistered itself while a report found it unreachable,
    // and whichever comes second finds nothing and logs nothing.
    if (found == list.end()) return;
    released = std::move(*found);
    list.erase(found);
  }
  log_->Write(Log::kJobs, Name(gone) + " left");
}

std::shared_ptr<IPrinter> PrintDevice::registerClient(std::shared_ptr<IPrintDeviceClient> client) {
  LogCall(*log_, "PrintDevice", "registerClient", {{"client", Name(client)}});
  // Everything a client starts is dropped together when its connection goes;
  // a client in this process (no connection) is never dropped.
  const auto connection = korvel_tools::ConnectionOf(client);
  // Serves as an identity for the engine, which compares it and does not dereference it.
  const void* owner = connection.get();
  int number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clients are compared by pointer. A repeated or null client adds no entry, yet still gets a
    // new printer and number: registering the same client twice gives it printers 1 and 2 but one
    // copy of each event.
    if (client && std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
    number = ++printers_;
  }
  log_->Write(Log::kJobs, Name(client) + " registered; it prints on printer " + std::to_string(number));
  return std::make_shared<SimPrinter>(engine_, log_, owner, number);
}

void PrintDevice::unregisterClient(std::shared_ptr<IPrintDeviceClient> client) {
  LogCall(*log_, "PrintDevice", "unregisterClient", {{"client", Name(client)}});
  // Stops the events and nothing more; the client's printer and the sets it has opened stay with
  // the engine.
  Forget(clients_, client);
}

void PrintDevice::registerSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  LogCall(*log_, "PrintDevice", "registerSuspendClient", {{"suspendClient", Name(suspendClient)}});
  // A null reference must stay out of the list: CallBack reports it as unreachable, so it would be
  // dropped at the next report.
  if (!suspendClient) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(suspendClients_.begin(), suspendClients_.end(), suspendClient) == suspendClients_.end()) {
    suspendClients_.push_back(std::move(suspendClient));
  }
}

void PrintDevice::unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  LogCall(*log_, "PrintDevice", "unregisterSuspendClient", {{"suspendClient", Name(suspendClient)}});
  Forget(suspendClients_, suspendClient);
}

void PrintDevice::notifyReconditionAction(ReconditionActionType reconditionActionType) {
  LogCall(*log_, "PrintDevice", "notifyReconditionAction",
          {{"reconditionActionType", ToString(reconditionActionType)}});
  // Returns once the action is queued, before the engine has acted on it.
  engine_->Recondition(reconditionActionType);
}

void PrintDevice::OnEvent(DeviceEvent event) {
  log_->Write(Log::kJobs, std::string("event: ") + korvel_tools::DeviceEventText(event));
  for (const auto& client : Snapshot(clients_)) {
    // The logged name comes from the event's numeric value, the call itself from the switch below.
    // Keep the enumerators' numbers and the cases in step, or the log names a method that was not
    // called.
    const std::string method = "notifyEvent" + std::to_string(static_cast<int>(event));
    const bool reachable = CallBack(*log_, client, method.c_str(), {}, [event](IPrintDeviceClient& c) {
      switch (event) {
        case DeviceEvent::kPrinting: return c.notifyEvent1();
        case DeviceEvent::kIdle: return c.notifyEvent2();
        case DeviceEvent::kHeld: return c.notifyEvent3();
        case DeviceEvent::kResumed: return c.notifyEvent4();
        case DeviceEvent::kSetDelivered: return c.notifyEvent5();
        case DeviceEvent::kMediaChanged: return c.notifyEvent6();
        case DeviceEvent::kShuttingDown: return c.notifyEvent7();
      }
    });
    if (!reachable) Forget(clients_, client);
  }
}

void PrintDevice::OnContradictions(const RuntimeContradictionList& contradictions) {
  // One copy serves both the test and the loop, so a client that registers in between is not
  // reported missing and then called.
  const auto clients = Snapshot(suspendClients_);
  if (clients.empty()) {
    log_->Write(Log::kJobs, "no suspend client is registered: the engine waits for a recondition action");
  }
  for (const auto& client : clients) {
    const bool reachable =
        CallBack(*log_, client, "reportRuntimeContradictions", {{"runtimeContradictions", ToString(contradictions)}},
                 [&](IPrinterSuspendClient& c) { c.reportRuntimeContradictions(contradictions); });
    if (!reachable) Forget(suspendClients_, client);
  }
}

void PrintDevice::OnReconditioned(const ReconditionActionList& actions) {
  for (const auto& client : Snapshot(suspendClients_)) {
    const bool reachable =
        CallBack(*log_, client, "reportReconditionActions", {{"reconditionActions", ToString(actions)}},
                 [&](IPrinterSuspendClient& c) { c.reportReconditionActions(actions); });
    if (!reachable) Forget(suspendClients_, client);
  }
}

}  // namespace printd
