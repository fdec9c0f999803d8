#include "printd/device.h"

#include "common/recovery.h"
#include "printd/calls.h"
#include "printd/job_objects.h"

#include <vemra/proglibs/conduit/runtime_view.h>

namespace printd {

using namespace vemra::iface::Korvel;
using korvel_tools::Name;

PrintDevice::PrintDevice(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients)
    : engine_(std::move(engine)), log_(std::move(log)), clients_(std::move(clients)) {}

void PrintDevice::Serve(const std::shared_ptr<PrintDevice>& device) { RegisterServer(device); }

void PrintDevice::Withdraw() { UnregisterServer(); }

std::shared_ptr<Client> PrintDevice::Caller() const {
  return clients_->OfConnection(conduit::ServingConnection());
}

std::string PrintDevice::NameFor(const Client& caller) const {
  // The id the root object has on the caller's connection, as the client
  // and korvel-inspect see it ("PrintDevice#1"); ids are per connection.
  const int id = conduit::ExportedId(caller.Connection(), static_cast<const IPrintDevice*>(this), "PrintDevice");
  return id > 0 ? "PrintDevice#" + std::to_string(id) + " of " + caller.ShortName() : std::string("PrintDevice");
}

std::shared_ptr<IPrinter> PrintDevice::registerClient(std::shared_ptr<IPrintDeviceClient> client) {
  const std::shared_ptr<Client> caller = client ? clients_->Of(client) : Caller();
  LogCall(*log_, *caller, NameFor(*caller), "registerClient", {{"client", Name(client)}});
  if (client && !caller->AddDeviceClient(client)) return nullptr;   // its connection is gone
  log_->Write(Log::kJobs, caller->Name() + " registered " + Name(client) + " and gets a printer of its own");
  return std::make_shared<SimPrinter>(engine_, log_, clients_, caller);
}

void PrintDevice::unregisterClient(std::shared_ptr<IPrintDeviceClient> client) {
  const std::shared_ptr<Client> caller = client ? clients_->Of(client) : Caller();
  LogCall(*log_, *caller, NameFor(*caller), "unregisterClient", {{"client", Name(client)}});
  const std::string name = Name(client);
  if (caller->RemoveDeviceClient(std::move(client))) log_->Write(Log::kJobs, caller->Name() + " unregistered " + name);
}

void PrintDevice::registerSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  const std::shared_ptr<Client> caller = suspendClient ? clients_->Of(suspendClient) : Caller();
  LogCall(*log_, *caller, NameFor(*caller), "registerSuspendClient", {{"suspendClient", Name(suspendClient)}});
  if (!suspendClient || !caller->AddSuspendClient(suspendClient)) return;
  log_->Write(Log::kJobs, caller->Name() + " registered " + Name(suspendClient));
  // What holds the engine now goes to this client at once: it may be the
  // only one left that can resume the engine.
  engine_->WithHolds([clients = clients_, suspendClient = ReleasedByItsClient(*clients_, suspendClient)](
                         const RuntimeContradictionList& holds) {
    if (holds.empty()) return;
    CallBack(*clients, suspendClient, "reportRuntimeContradictions", {{"runtimeContradictions", Brief(ToString(holds))}},
             [holds](IPrinterSuspendClient& c) { c.reportRuntimeContradictions(holds); });
  });
}

void PrintDevice::unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient> suspendClient) {
  const std::shared_ptr<Client> caller = suspendClient ? clients_->Of(suspendClient) : Caller();
  LogCall(*log_, *caller, NameFor(*caller), "unregisterSuspendClient", {{"suspendClient", Name(suspendClient)}});
  const std::string name = Name(suspendClient);
  if (caller->RemoveSuspendClient(std::move(suspendClient))) {
    log_->Write(Log::kJobs, caller->Name() + " unregistered " + name);
  }
}

void PrintDevice::notifyReconditionAction(ReconditionActionType reconditionActionType) {
  const std::shared_ptr<Client> caller = Caller();
  LogCall(*log_, *caller, NameFor(*caller), "notifyReconditionAction",
          {{"reconditionActionType", ToString(reconditionActionType)}});
  engine_->Recondition(reconditionActionType, caller->Name());
}

void PrintDevice::OnEvent(DeviceEvent event) {
  log_->Write(Log::kJobs, std::string("event: ") + korvel_tools::DeviceEventText(event));
  const std::string method = "notifyEvent" + std::to_string(static_cast<int>(event));
  for (const auto& client : clients_->All()) {
    for (const auto& deviceClient : client->DeviceClients()) {
      CallBack(*clients_, deviceClient, method.c_str(), {}, [event](IPrintDeviceClient& c) {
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
    }
  }
}

void PrintDevice::OnContradictions(const RuntimeContradictionList& contradictions) {
  int told = 0;
  const std::string text = Brief(ToString(contradictions));
  for (const auto& client : clients_->All()) {
    for (const auto& suspendClient : client->SuspendClients()) {
      if (CallBack(*clients_, suspendClient, "reportRuntimeContradictions", {{"runtimeContradictions", text}},
                   [contradictions](IPrinterSuspendClient& c) { c.reportRuntimeContradictions(contradictions); })) {
        ++told;
      }
    }
  }
  if (told == 0) {
    log_->Write(Log::kJobs, "no suspend client is registered: the engine waits for a recondition action");
  }
}

void PrintDevice::OnReconditioned(const ReconditionActionList& actions) {
  const std::string text = Brief(ToString(actions));
  for (const auto& client : clients_->All()) {
    for (const auto& suspendClient : client->SuspendClients()) {
      CallBack(*clients_, suspendClient, "reportReconditionActions", {{"reconditionActions", text}},
               [actions](IPrinterSuspendClient& c) { c.reportReconditionActions(actions); });
    }
  }
}

}  // namespace printd
