// The simulator's root object: the IPrintDevice that clients reach first.
//
// It keeps the registered clients (IPrintDeviceClient, for engine events) and
// suspend clients (IPrinterSuspendClient, for runtime contradictions), gives
// each registering client a printer of its own (job_objects.h), and passes
// recondition actions to the engine. As the engine's observer it fans the
// engine's reports out to the clients, on the engine thread; a client that
// is no longer reachable is dropped from the lists.
#ifndef KORVEL_TOOLS_PRINTD_DEVICE_H
#define KORVEL_TOOLS_PRINTD_DEVICE_H

#include "printd/engine.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <memory>
#include <mutex>
#include <vector>

namespace printd {

class PrintDevice : public korvel::IPrintDevice,
                    public EngineObserver,
                    public std::enable_shared_from_this<PrintDevice> {
 public:
  PrintDevice(std::shared_ptr<Engine> engine, std::shared_ptr<Log> log);

  // Offers `device` as the server of this process (IPrintDevice's protected
  // registration, which a server reaches through its own class). Serves on
  // the runtime's threads and returns; ConnectError when another server
  // holds the address.
  static void Serve(const std::shared_ptr<PrintDevice>& device);
  // Withdraws the server: its connections close and their objects go.
  static void Withdraw();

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
  template <class I>
  std::vector<std::shared_ptr<I>> Snapshot(const std::vector<std::shared_ptr<I>>& list);
  template <class I>
  void Forget(std::vector<std::shared_ptr<I>>& list, const std::shared_ptr<I>& gone);

  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Log> log_;
  std::mutex mutex_;   // guards the two lists; never held during a call back
  std::vector<std::shared_ptr<korvel::IPrintDeviceClient>> clients_;
  std::vector<std::shared_ptr<korvel::IPrinterSuspendClient>> suspendClients_;
  int printers_ = 0;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_DEVICE_H
