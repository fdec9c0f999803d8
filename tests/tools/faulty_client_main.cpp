// korvel_faulty_client: job clients that misbehave, for the tests of the
// simulator against them. Each connects to the server at the test's address
// (CONDUIT_ADDRESS_KORVEL), does what its mode says, writes "ready" and then
// waits until it is killed or its input ends.
//
//   korvel_faulty_client register    registerSuspendClient with a quiet client
//   korvel_faulty_client silent      registerClient and registerSuspendClient with
//                                    clients whose every callback blocks for good
//   korvel_faulty_client slow MS     the same, each callback answering after MS
//   korvel_faulty_client open-sheet  registerClient, openSet and openSheet, then
//                                    never a page: it holds the engine; writes
//                                    "sheet failed: REASON" and "set failed: REASON"
//                                    when the server gives up on them
#include "support/quiet_client.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/iface/korvel/text.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace vemra::iface::Korvel;

// Blocks each callback for `delay`, or for good (until the process ends)
// when `delay` is negative.
class Stall {
 public:
  explicit Stall(std::chrono::milliseconds delay) : delay_(delay) {}
  void operator()() const {
    if (delay_.count() >= 0) {
      std::this_thread::sleep_for(delay_);
      return;
    }
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait(lock, [] { return false; });
  }

 private:
  const std::chrono::milliseconds delay_;
};

class StallingDeviceClient : public IPrintDeviceClient {
 public:
  explicit StallingDeviceClient(Stall stall) : stall_(stall) {}
  void notifyEvent1() override { stall_(); }
  void notifyEvent2() override { stall_(); }
  void notifyEvent3() override { stall_(); }
  void notifyEvent4() override { stall_(); }
  void notifyEvent5() override { stall_(); }
  void notifyEvent6() override { stall_(); }
  void notifyEvent7() override { stall_(); }

 private:
  const Stall stall_;
};

class StallingSuspendClient : public IPrinterSuspendClient {
 public:
  explicit StallingSuspendClient(Stall stall) : stall_(stall) {}
  void reportRuntimeContradictions(const RuntimeContradictionList&) override { stall_(); }
  void reportReconditionActions(const ReconditionActionList&) override { stall_(); }

 private:
  const Stall stall_;
};

class QuietSuspendClient : public IPrinterSuspendClient {
 public:
  void reportRuntimeContradictions(const RuntimeContradictionList&) override {}
  void reportReconditionActions(const ReconditionActionList&) override {}
};

// Writes what it is told, named.
class PrintingMonitor : public IProgressMonitor {
 public:
  explicit PrintingMonitor(std::string what) : what_(std::move(what)) {}
  void reportComplete1(const CompleteResult&) override { std::cout << what_ << " complete" << std::endl; }
  void reportFailed(FailedResult reason) override { std::cout << what_ << " failed: " << reason << std::endl; }
  void reportComplete2(const CompleteResult&) override { std::cout << what_ << " delivered" << std::endl; }

 private:
  const std::string what_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  std::shared_ptr<IPrintDevice> device;
  try {
    device = IPrintDevice::Connect();
  } catch (const std::exception& error) {
    std::cerr << "korvel_faulty_client: " << error.what() << '\n';
    return 3;
  }
  std::shared_ptr<IPrintDeviceClient> client;
  std::shared_ptr<IPrinterSuspendClient> suspendClient;
  std::shared_ptr<IPrinter> printer;
  if (mode == "register") {
    suspendClient = std::make_shared<QuietSuspendClient>();
    device->registerSuspendClient(suspendClient);
  } else if (mode == "silent" || (mode == "slow" && argc > 2)) {
    const Stall stall(mode == "silent" ? std::chrono::milliseconds(-1) : std::chrono::milliseconds(std::stoi(argv[2])));
    client = std::make_shared<StallingDeviceClient>(stall);
    suspendClient = std::make_shared<StallingSuspendClient>(stall);
    printer = device->registerClient(client);
    device->registerSuspendClient(suspendClient);
  } else if (mode == "open-sheet") {
    client = std::make_shared<StallingDeviceClient>(Stall(std::chrono::milliseconds(0)));
    printer = device->registerClient(client);
  } else {
    std::cerr << "usage: korvel_faulty_client register | silent | slow MS | open-sheet\n";
    return 2;
  }
  std::shared_ptr<ISet> set;
  std::shared_ptr<ISheet> sheet;
  if (mode == "open-sheet") {
    set = printer->openSet(std::make_shared<PrintingMonitor>("set"), SetAttributes());
    sheet = set->openSheet(std::make_shared<PrintingMonitor>("sheet"), SheetAttributes(), MediaAttributes());
  }
  std::cout << "ready" << std::endl;
  // Until the test kills this process or closes its input.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
