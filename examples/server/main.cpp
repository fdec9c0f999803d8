// korvel-example-server: the smallest print server of the interface.
//
//   korvel-example-server [--address unix:/path/of/the.socket]
//
// It offers an IPrintDevice, gives each client that registers a printer,
// "prints" every sheet as soon as its page arrives and reports each sheet
// (reportComplete1) and then the set (reportComplete2) to the monitors the
// client passed, like korvel-printd does. It serves until SIGINT or SIGTERM.
//
// What it shows: a server class derives from IPrintDevice, because
// RegisterServer is protected; RegisterServer returns at once and the
// runtime serves on threads of its own; calls back to a client go out from
// a thread of the server's own, never from inside the client's call.
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/connector.h>
#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>

using namespace vemra::iface::Korvel;

namespace {

// One line to standard output, whole: the runtime calls the device on
// several threads at once.
void Say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

// One thread that runs the calls back to clients, in the order posted.
class Worker {
 public:
  Worker() : thread_([this] { Run(); }) {}
  ~Worker() {
    Post(nullptr);   // the end mark
    thread_.join();
  }
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      if (!task) return;
      try {
        task();   // a call to the client: RemoteError if it failed there
      } catch (const std::exception& error) {
        std::cerr << "a call back failed: " << error.what() << '\n';
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;   // last: it starts once the rest is made
};

class Sheet : public ISheet {
 public:
  Sheet(Worker& worker, std::shared_ptr<IProgressMonitor> monitor) : worker_(worker), monitor_(std::move(monitor)) {}
  // The page is the whole sheet here: report it printed.
  void submitPage1(const PageAttributes&) override { Printed(); }
  void submitPage2(const PageAttributes&) override { Printed(); }
  void sheetCommand(bool) override {}

 private:
  void Printed() {
    if (!monitor_ || reported_.exchange(true)) return;
    worker_.Post([monitor = monitor_] { monitor->reportComplete1(CompleteResult()); });
  }
  Worker& worker_;
  const std::shared_ptr<IProgressMonitor> monitor_;
  std::atomic<bool> reported_{false};   // its two pages may arrive on two threads at once
};

class Set : public ISet {
 public:
  Set(Worker& worker, std::shared_ptr<IProgressMonitor> monitor) : worker_(worker), monitor_(std::move(monitor)) {}
  std::shared_ptr<ISheet> openSheet(std::shared_ptr<IProgressMonitor> monitor, const SheetAttributes&,
                                    const MediaAttributes&) override {
    return std::make_shared<Sheet>(worker_, std::move(monitor));
  }
  // The set is complete: once its sheets are reported, report the set, to
  // its own monitor and to the one given here.
  void delimitSet(std::shared_ptr<IProgressMonitor> monitor, SetDelimiter, StackEject) override {
    for (const auto& m : {monitor_, monitor == monitor_ ? nullptr : monitor}) {
      if (m) worker_.Post([m] { m->reportComplete2(CompleteResult()); });
    }
  }
  void updateAttributes(const SetAttributes&) override {}
  void setOperation1(const std::string&, std::shared_ptr<IProgressMonitor>) override {}
  void setOperation2(std::shared_ptr<IProgressMonitor>, bool) override {}

 private:
  Worker& worker_;
  const std::shared_ptr<IProgressMonitor> monitor_;
};

class Printer : public IPrinter {
 public:
  explicit Printer(Worker& worker) : worker_(worker) {}
  std::shared_ptr<ISet> openSet(std::shared_ptr<IProgressMonitor> monitor, const SetAttributes&) override {
    Say("set opened");
    return std::make_shared<Set>(worker_, std::move(monitor));
  }
  // Operations and commands whose meaning the device defines: none here.
  void printerOperation1(std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation2(std::shared_ptr<IProgressMonitor>, bool) override {}
  void printerOperation3(std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation4(const std::string&, std::shared_ptr<IProgressMonitor>) override {}
  void printerOperation5(std::shared_ptr<IProgressMonitor>, bool, PauseReason) override {}
  void printerOperation6(std::shared_ptr<IProgressMonitor>, PauseReason) override {}
  void printerCommand1() override {}
  void printerCommand2() override {}
  void printerCommand3() override {}
  void printerCommand4() override {}

 private:
  Worker& worker_;
};

// The root object. Its methods run on the runtime's threads, several at once.
class Device : public IPrintDevice {
 public:
  explicit Device(Worker& worker) : worker_(worker) {}
  // RegisterServer and UnregisterServer are protected members of
  // IPrintDevice: a server reaches them through its own class.
  static void Serve(std::shared_ptr<Device> device) { RegisterServer(std::move(device)); }
  static void Withdraw() { UnregisterServer(); }

  std::shared_ptr<IPrinter> registerClient(std::shared_ptr<IPrintDeviceClient>) override {
    Say("client registered");
    return std::make_shared<Printer>(worker_);
  }
  void unregisterClient(std::shared_ptr<IPrintDeviceClient>) override { Say("client left"); }
  // A real device keeps these clients and tells them of runtime
  // contradictions (reportRuntimeContradictions); this one has none.
  void registerSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void notifyReconditionAction(ReconditionActionType action) override {
    Say("recondition action " + ToString(action));
  }

 private:
  Worker& worker_;
};

}  // namespace

const char kUsage[] =
    "Usage: korvel-example-server [--address ADDRESS | ADDRESS]\n"
    "The smallest print server of the Korvel interface: it takes every job and reports\n"
    "each sheet printed at once. It serves until SIGINT (Ctrl-C) or SIGTERM.\n"
    "\n"
    "  --address ADDRESS   serve at this address, e.g. unix:/tmp/printer.socket\n"
    "                      (default: CONDUIT_ADDRESS_KORVEL, else the user's default address)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Exit status: 0 stopped by a signal; 1 cannot serve (another server holds the address);\n"
    "2 usage (an unknown option, an address that is none).\n";

int main(int argc, char** argv) {
  // The command line: --help, and the address (with --address, or alone).
  std::string address;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (argument == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (argument.rfind("--address=", 0) == 0) {
      address = argument.substr(10);
    } else if (argument.empty() || argument[0] == '-' || !address.empty()) {
      std::cerr << "korvel-example-server: unexpected argument \"" << argument << "\"\n" << kUsage;
      return 2;
    } else {
      address = argument;
    }
  }
  try {
    // Without an address: CONDUIT_ADDRESS_KORVEL, else the user's default address.
    if (!address.empty()) vemra::proglibs::conduit::SetAddress("KORVEL", address);
  } catch (const vemra::proglibs::conduit::ConnectError& error) {
    std::cerr << "korvel-example-server: " << error.what() << '\n';
    return 2;
  }
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Worker worker;
  try {
    Device::Serve(std::make_shared<Device>(worker));   // returns at once
  } catch (const std::exception& error) {   // ConnectError: the address is taken
    std::cerr << "korvel-example-server: cannot serve: " << error.what() << '\n';
    return 1;
  }
  // Where clients find it: the address with the port it got, for port 0.
  std::string where;
  for (const std::string& at : vemra::proglibs::conduit::ListeningAddresses("KORVEL")) {
    where += (where.empty() ? "" : ", ") + at;
  }
  Say("serving at " + where + "; stop with Ctrl-C");
  int signal = 0;
  sigwait(&stop, &signal);
  // Closes every client's connection and drops the device; the worker ends
  // after the calls back it still holds (to clients now gone: they return).
  Device::Withdraw();
  Say("stopped");
  return 0;
}
