// korvel_peer: a print server in a process of its own for the end-to-end
// test. It registers through IPrintDevice::RegisterServer (at the address of
// CONDUIT_ADDRESS_KORVEL; over tls: with the files of CONDUIT_TLS_CERT,
// _KEY and _CA), prints "listening ADDRESS" for where it listens, then
// "ready", and answers every call through
// the callbacks the client handed it, so that the client can check what
// arrived. It prints "destroyed <Object>" when an implementation goes, and
// serves until its standard input closes.
#include "korvel_peer.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

using namespace korvel_socket_test;

// std::endl flushes each line; standard output is a pipe under the test, and a line left in the
// buffer would keep the client waiting until its timeout.
void Say(const std::string& line) { std::cout << line << std::endl; }

class Sheet : public ISheet {
 public:
  // `expected` is the verdict openSheet has already reached on the set, sheet and media
  // attributes; the sheet keeps it, with the monitor, until sheetCommand reports.
  Sheet(std::shared_ptr<IProgressMonitor> monitor, bool expected) : monitor_(std::move(monitor)), expected_(expected) {}
  ~Sheet() override { Say("destroyed Sheet"); }
  // Both submit methods share one counter, so pages must arrive numbered 1, 2, 3 in sending order
  // whichever method carries them; a swapped or lost page fails the comparison.
  void submitPage1(const PageAttributes& page) override { Check(page == SamplePage(++pages_)); }
  void submitPage2(const PageAttributes& page) override { Check(page == SamplePage(++pages_)); }
  // Answers with the number of pages that arrived as sent.
  void sheetCommand(bool complete) override {
    // Three good pages report 3 and eight would report 0, since the count is taken modulo 8. One
    // wrong page, wrong attributes or complete == false gives FAILEDRESULT_UNSPECIFIED instead.
    if (complete && expected_ && wrong_ == 0) {
      monitor_->reportFailed(static_cast<FailedResult>(pages_ % 8));
    } else {
      monitor_->reportFailed(FAILEDRESULT_UNSPECIFIED);
    }
  }

 private:
  void Check(bool same) { wrong_ += same ? 0 : 1; }
  std::shared_ptr<IProgressMonitor> monitor_;
  bool expected_;
  int pages_ = 0;
  int wrong_ = 0;
};

class Set : public ISet {
 public:
  ~Set() override { Say("destroyed Set"); }
  // The latest update decides alone: a wrong one spoils every sheet opened after it until a
  // correct one comes, and a set that never gets an update counts as correct.
  void updateAttributes(const SetAttributes& attributes) override { same_ = attributes == SampleSet(); }
  void setOperation1(const std::string& text, std::shared_ptr<IProgressMonitor> monitor) override {
    // The length stands in for the text, so "hello" comes back as 5; texts whose lengths differ by
    // 8 look the same.
    monitor->reportFailed(static_cast<FailedResult>(text.size() % 8));
  }
  std::shared_ptr<ISheet> openSheet(std::shared_ptr<IProgressMonitor> monitor, const SheetAttributes& sheet,
                                    const MediaAttributes& media) override {
    // The three comparisons are made now, while the attributes are at hand, and only their result
    // goes into the sheet.
    return std::make_shared<Sheet>(std::move(monitor), same_ && sheet == SampleSheet() && media == SampleMedia());
  }
  void delimitSet(std::shared_ptr<IProgressMonitor> monitor, SetDelimiter, StackEject eject) override {
    // Echoes the eject value back as a result code; the delimiter is not looked at.
    monitor->reportFailed(static_cast<FailedResult>(eject));
  }
  void setOperation2(std::shared_ptr<IProgressMonitor> monitor, bool) override { monitor->reportComplete2({}); }

 private:
  bool same_ = true;
};

class Printer : public IPrinter {
 public:
  explicit Printer(std::shared_ptr<IPrintDeviceClient> client) : client_(std::move(client)) {}
  ~Printer() override { Say("destroyed Printer"); }
  std::shared_ptr<ISet> openSet(std::shared_ptr<IProgressMonitor> monitor, const SetAttributes& set) override {
    // Wrong attributes show up as a missing callback, not as an error: the set is returned either
    // way.
    if (set == SampleSet()) monitor->reportComplete1({});
    return std::make_shared<Set>();
  }
  void printerOperation1(std::shared_ptr<IProgressMonitor> monitor) override { monitor->reportComplete1({}); }
  void printerOperation2(std::shared_ptr<IProgressMonitor> monitor, bool flag) override {
    monitor->reportFailed(flag ? FAILEDRESULT_SEPARATED : FAILEDRESULT_NOT_SEPARATED);
  }
  void printerOperation3(std::shared_ptr<IProgressMonitor> monitor) override { monitor->reportComplete2({}); }
  void printerOperation4(const std::string& text, std::shared_ptr<IProgressMonitor> monitor) override {
    monitor->reportFailed(static_cast<FailedResult>(text.size() % 8));
  }
  void printerOperation5(std::shared_ptr<IProgressMonitor> monitor, bool, PauseReason reason) override {
    // The pause reason returns as a result code, so the client can compare it with the one it
    // passed.
    monitor->reportFailed(static_cast<FailedResult>(reason));
  }
  void printerOperation6(std::shared_ptr<IProgressMonitor> monitor, PauseReason reason) override {
    monitor->reportFailed(static_cast<FailedResult>(reason));
  }
  // Each command rings the client back with the event of its number.
  void printerCommand1() override { client_->notifyEvent1(); }
  void printerCommand2() override { client_->notifyEvent2(); }
  void printerCommand3() override { client_->notifyEvent3(); }
  void printerCommand4() override { client_->notifyEvent4(); }

 private:
  // Held beyond registerClient, so that the printer commands can call the client later.
  std::shared_ptr<IPrintDeviceClient> client_;
};

class Device : public IPrintDevice {
 public:
  static void Register(std::shared_ptr<IPrintDevice> device) { RegisterServer(std::move(device)); }
  static void Unregister() { UnregisterServer(); }

  std::shared_ptr<IPrinter> registerClient(std::shared_ptr<IPrintDeviceClient> client) override {
    // Callbacks during the call, all seven.
    client->notifyEvent1();
    client->notifyEvent2();
    client->notifyEvent3();
    client->notifyEvent4();
    client->notifyEvent5();
    client->notifyEvent6();
    client->notifyEvent7();
    // Taken after the seven callbacks, so none of them runs with mutex_ held.
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = client;
    return std::make_shared<Printer>(client);
  }
  void unregisterClient(std::shared_ptr<IPrintDeviceClient> client) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same proxy stands for the same object of the client.
    if (client == client_) client->notifyEvent5();
    // Forgets the stored client even when the one passed in did not match it.
    client_.reset();
  }
  void registerSuspendClient(std::shared_ptr<IPrinterSuspendClient> client) override {
    client->reportRuntimeContradictions(SampleContradictions());
    // Reports the action last given to notifyReconditionAction, so the client has to notify first
    // to see its own value; before that it gets the initial one.
    client->reportReconditionActions(SampleActions(lastAction_));
  }
  void unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void notifyReconditionAction(ReconditionActionType type) override { lastAction_ = type; }

 private:
  std::mutex mutex_;
  std::shared_ptr<IPrintDeviceClient> client_;
  // Atomic because notifyReconditionAction and registerSuspendClient use it without taking mutex_.
  std::atomic<ReconditionActionType> lastAction_{RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS};
};

}  // namespace

int main() {
  Device::Register(std::make_shared<Device>());
  // Where it listens, with the port it got for a network address with port 0.
  for (const std::string& at : vemra::proglibs::conduit::ListeningAddresses("KORVEL")) Say("listening " + at);
  Say("ready");
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  Device::Unregister();
  return 0;
}
