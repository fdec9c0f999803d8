// korvel-example-client: the smallest job producer of the interface.
//
//   korvel-example-client [unix:/path/of/the.socket]
//
// It connects to the print server, registers its two callback objects,
// prints one set of one sheet of one page, waits until the server reports
// the sheet printed and the set delivered, and says goodbye. It runs against
// korvel-example-server and against korvel-printd alike.
//
// Exit status: 0 done; 1 the job failed or did not finish in time; 2 a bad
// address; 3 no server answered; 4 the connection was lost.
//
// What it shows: callbacks arrive on the runtime's threads while main waits;
// a call without a result returns normally when the connection is lost, so
// the client asks the connection itself (or has WatchLoss tell it); a call
// with a result then returns an empty pointer; a failure on the server's side
// arrives as RemoteError.
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/peer.h>
#include <vemra/proglibs/conduit/settings.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

using namespace vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;

namespace {

// One line to standard output. Callbacks run on several threads at once, so
// lines are written under a lock, whole.
void Say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

// What the callbacks tell the main thread. They run on runtime threads, so
// everything here is under the lock.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  bool sheetPrinted = false, setDelivered = false, failed = false, lost = false;

  void Set(bool Progress::*what) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*what = true;
    changed.notify_all();
  }
};

// Reports on one sheet (reportComplete1: printed) or one set
// (reportComplete2: delivered to its output), as korvel-printd sends them.
class Monitor : public IProgressMonitor {
 public:
  Monitor(Progress& progress, bool Progress::*done) : progress_(progress), done_(done) {}
  void reportComplete1(const CompleteResult&) override { progress_.Set(done_); }
  void reportComplete2(const CompleteResult&) override { progress_.Set(done_); }
  void reportFailed(FailedResult reason) override {
    Say("failed: " + ToString(reason));
    progress_.Set(&Progress::failed);
  }

 private:
  Progress& progress_;
  bool Progress::*const done_;
};

// The device's events. The interface gives them no meaning; korvel-printd's
// is the comment on each.
class DeviceClient : public IPrintDeviceClient {
 public:
  void notifyEvent1() override { Say("engine printing"); }
  void notifyEvent2() override { Say("engine idle"); }
  void notifyEvent3() override { Say("engine held by a runtime contradiction"); }
  void notifyEvent4() override { Say("engine resumed"); }
  void notifyEvent5() override { Say("a set was delivered"); }
  void notifyEvent6() override { Say("a tray was refilled"); }
  void notifyEvent7() override { Say("server shutting down"); }

 private:
  static void Say(const char* what) { ::Say(std::string("event: ") + what); }
};

// Told when the printer stops for a runtime contradiction (a tray ran empty)
// and when it is resolved. This client only shows them; korvel-submit
// answers them with IPrintDevice::notifyReconditionAction.
class SuspendClient : public IPrinterSuspendClient {
 public:
  void reportRuntimeContradictions(const RuntimeContradictionList& contradictions) override {
    Say("printer held: " + ToString(contradictions));
  }
  void reportReconditionActions(const ReconditionActionList& actions) override {
    Say("recovered: " + ToString(actions));
  }
};

// Whether calls on `device` still reach the server. A proxy knows its connection.
bool Connected(const std::shared_ptr<IPrintDevice>& device) {
  const auto proxy = std::dynamic_pointer_cast<PrintDeviceProxy>(device);
  return !proxy || proxy->GetConnectionHandler()->IsConnected();
}

int Lost() {
  std::cerr << "korvel-example-client: lost the connection to the server\n";
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Without an argument: CONDUIT_ADDRESS_KORVEL, else the user's default address.
    if (argc > 1) conduit::SetAddress("KORVEL", argv[1]);
  } catch (const conduit::ConnectError& error) {   // not of the form unix:/absolute/path
    std::cerr << "korvel-example-client: " << error.what() << '\n';
    return 2;
  }
  std::shared_ptr<IPrintDevice> device;
  try {
    device = IPrintDevice::Connect();
  } catch (const conduit::ConnectError& error) {   // nobody there, refused, or no handshake
    std::cerr << "korvel-example-client: " << error.what() << '\n';
    return 3;
  }
  if (!device) return Lost();   // the server did not answer the root request

  // The callback objects must live as long as the server may call them: the
  // server holds them through proxies, this client holds them here.
  Progress progress;
  // Wakes the waiting main thread when the connection goes, whatever the
  // cause; cancelled when `watch` goes (before `progress`).
  const auto proxy = std::dynamic_pointer_cast<PrintDeviceProxy>(device);
  const conduit::LossWatch watch = conduit::WatchLoss(proxy ? proxy->GetConnectionHandler() : nullptr,
                                                      [&progress] { progress.Set(&Progress::lost); });
  const auto client = std::make_shared<DeviceClient>();
  const auto suspendClient = std::make_shared<SuspendClient>();
  const auto setMonitor = std::make_shared<Monitor>(progress, &Progress::setDelivered);
  const auto sheetMonitor = std::make_shared<Monitor>(progress, &Progress::sheetPrinted);
  try {
    const std::shared_ptr<IPrinter> printer = device->registerClient(client);
    if (!printer) return Lost();   // a result-bearing call gives nothing on a lost connection
    device->registerSuspendClient(suspendClient);

    SetAttributes set;
    set.setSetSize(1);
    set.setFirstSetOfJob(true);
    const std::shared_ptr<ISet> theSet = printer->openSet(setMonitor, set);
    if (!theSet) return Lost();

    SheetAttributes sheet;
    sheet.setPlexity(PLEXITY_FRONTPLEX);
    MediaAttributes media;
    media.setMediaName("plain");
    media.setMediaSize(SheetPair(210, 297));   // A4, in mm
    media.setWeight(80);
    const std::shared_ptr<ISheet> theSheet = theSet->openSheet(sheetMonitor, sheet, media);
    if (!theSheet) return Lost();

    PageAttributes page;
    page.setBitmapId(1);
    theSheet->submitPage1(page);
    theSet->delimitSet(setMonitor, SETDELIMITER_END_OF_JOB, STACKEJECT_STACK_COMPLETED);
    // Calls without a result return normally on a lost connection: ask.
    if (!Connected(device)) return Lost();
  } catch (const conduit::RemoteError& error) {   // the server failed to serve a call
    std::cerr << "korvel-example-client: the server refused: " << error.what() << '\n';
    return 1;
  }

  // Wait for both reports, a failure, a lost connection or the time limit.
  {
    std::unique_lock<std::mutex> lock(progress.mutex);
    const bool ended = progress.changed.wait_for(lock, std::chrono::seconds(30), [&progress] {
      return (progress.sheetPrinted && progress.setDelivered) || progress.failed || progress.lost;
    });
    if (!ended) {
      std::cerr << "korvel-example-client: the job did not finish within 30 s\n";
      return 1;
    }
    if (progress.failed) return 1;
    if (!(progress.sheetPrinted && progress.setDelivered)) return Lost();
  }
  Say("job done: 1 sheet printed, 1 set delivered");

  device->unregisterSuspendClient(suspendClient);
  device->unregisterClient(client);
  return 0;
}
