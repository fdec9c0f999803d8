// The simulator's root object: the IPrintDevice that clients reach first.
//
// It keeps each connected client's registrations in the client's record
// (clients.h): device clients (IPrintDeviceClient, for engine events) and
// suspend clients (IPrinterSuspendClient, for runtime contradictions). It
// gives each registering client a printer of its own (job_objects.h) and
// passes recondition actions to the engine. As the engine's observer it fans
// the engine's reports out to the clients: each report is posted to every
// client's own queue, so the engine thread never waits for a client.
//
// A suspend client that registers while a contradiction holds the engine is
// told of it at once: without that, a client arriving after the one that
// was told (and left, or declined) could never resume the engine.
#ifndef KORVEL_TOOLS_PRINTD_DEVICE_H
#define KORVEL_TOOLS_PRINTD_DEVICE_H

#include "printd/clients.h"
#include "printd/engine.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <memory>

namespace printd {

class PrintDevice : public korvel::IPrintDevice,
                    public EngineObserver,
                    public std::enable_shared_from_this<PrintDevice> {
 public:
  PrintDevice(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log, std::shared_ptr<Clients> clients);

  // Offers `device` as the server of this process (IPrintDevice's protected
  // registration, which a server reaches through its own class). Serves on
  // the runtime's threads and returns; ConnectError when another server
  // holds the address.
  static void Serve(const std::shared_ptr<PrintDevice>& device);
  // Withdraws the server: its connections close and their objects go.
  static void Withdraw();

  const std::shared_ptr<Clients>& AllClients() const { return clients_; }

  // ---- IPrintDevice, on the runtime's threads
  std::shared_ptr<korvel::IPrinter> registerClient(std::shared_ptr<korvel::IPrintDeviceClient> client) override;
  void unregisterClient(std::shared_ptr<korvel::IPrintDeviceClient> client) override;
  void registerSuspendClient(std::shared_ptr<korvel::IPrinterSuspendClient> suspendClient) override;
  void unregisterSuspendClient(std::shared_ptr<korvel::IPrinterSuspendClient> suspendClient) override;
  void notifyReconditionAction(korvel::ReconditionActionType reconditionActionType) override;

  // ---- EngineObserver, on the engine thread
  void OnEvent(DeviceEvent event) override;
  void OnContradictions(const korvel::RuntimeContradictionList& contradictions) override;
  void OnReconditioned(const korvel::ReconditionActionList& actions) override;

 private:
  // The client whose request this thread serves (the root object is shared
  // by every connection); the local record when none.
  std::shared_ptr<Client> Caller() const;
  // This object as the caller's connection knows it: "PrintDevice#1 of c3".
  std::string NameFor(const Client& caller) const;

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  const std::shared_ptr<Clients> clients_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_DEVICE_H
