#include "common/accept_all.h"

#include "support/quiet_client.h"

#include <exception>
#include <sstream>
#include <string>

namespace korvel_fuzz {

using namespace vemra::iface::Korvel;

namespace {

std::atomic<int> live{0};
std::atomic<bool> callBackMonitors{false};

// Keeps the count through construction and destruction alone. A copy made by an implicit copy
// constructor would subtract one when destroyed without having added one, so copying is deleted.
// One object made and released takes the count from 0 to 1 and back to 0.
struct Counted {
  Counted() { live.fetch_add(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { live.fetch_sub(1); }
};

// The text is dropped on return; the point is to run the type's operator<< on decoded values,
// where an enumeration may hold a number that has no enumerator.
template <class T>
void Render(const T& value) {
  std::ostringstream text;
  text << value;
}

void Touch(const std::shared_ptr<IProgressMonitor>& monitor) {
  if (!monitor || !callBackMonitors.load()) return;
  try {
    // Exceptions derived from std::exception stop here, so the calling method still finishes:
    // openSet, for example, returns its set even when this call was refused.
    monitor->reportFailed(FAILEDRESULT_CONNECTION_LOST);
  } catch (const std::exception&) {
    // The id named no object on the other side: the runtime refused the call.
  }
}

class Device : public IPrintDevice, Counted {
 public:
  // The client is not kept. Its reference goes with the parameter, which is why unregisterClient
  // has nothing to undo.
  std::shared_ptr<IPrinter> registerClient(std::shared_ptr<IPrintDeviceClient>) override {
    return MakeAcceptingPrinter();
  }
  void unregisterClient(std::shared_ptr<IPrintDeviceClient>) override {}
  void registerSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void unregisterSuspendClient(std::shared_ptr<IPrinterSuspendClient>) override {}
  void notifyReconditionAction(ReconditionActionType type) override { Render(type); }
};

class Client : public test_support::QuietDeviceClient, Counted {};

class SuspendClient : public IPrinterSuspendClient, Counted {
 public:
  void reportRuntimeContradictions(const RuntimeContradictionList& list) override { Render(list); }
  void reportReconditionActions(const ReconditionActionList& list) override { Render(list); }
};

class Printer : public IPrinter, Counted {
 public:
  std::shared_ptr<ISet> openSet(std::shared_ptr<IProgressMonitor> monitor, const SetAttributes& set) override {
    Render(set);
    Touch(monitor);
    return MakeAcceptingSet();
  }
  void printerOperation1(std::shared_ptr<IProgressMonitor> monitor) override { Touch(monitor); }
  void printerOperation2(std::shared_ptr<IProgressMonitor> monitor, bool) override { Touch(monitor); }
  void printerOperation3(std::shared_ptr<IProgressMonitor> monitor) override { Touch(monitor); }
  void printerOperation4(const std::string&, std::shared_ptr<IProgressMonitor> monitor) override { Touch(monitor); }
  void printerOperation5(std::shared_ptr<IProgressMonitor> monitor, bool, PauseReason reason) override {
    Render(reason);
    Touch(monitor);
  }
  void printerOperation6(std::shared_ptr<IProgressMonitor> monitor, PauseReason reason) override {
    Render(reason);
    Touch(monitor);
  }
  void printerCommand1() override {}
  void printerCommand2() override {}
  void printerCommand3() override {}
  void printerCommand4() override {}
};

class Set : public ISet, Counted {
 public:
  void updateAttributes(const SetAttributes& set) override { Render(set); }
  void setOperation1(const std::string&, std::shared_ptr<IProgressMonitor> monitor) override { Touch(monitor); }
  std::shared_ptr<ISheet> openSheet(std::shared_ptr<IProgressMonitor> monitor, const SheetAttributes& sheet,
                                    const MediaAttributes& media) override {
    Render(sheet);
    Render(media);
    Touch(monitor);
    return MakeAcceptingSheet();
  }
  void delimitSet(std::shared_ptr<IProgressMonitor> monitor, SetDelimiter delimiter, StackEject eject) override {
    Render(delimiter);
    Render(eject);
    Touch(monitor);
  }
  void setOperation2(std::shared_ptr<IProgressMonitor> monitor, bool) override { Touch(monitor); }
};

class Sheet : public ISheet, Counted {
 public:
  void submitPage1(const PageAttributes& page) override { Render(page); }
  void submitPage2(const PageAttributes& page) override { Render(page); }
  void sheetCommand(bool) override {}
};

class Monitor : public IProgressMonitor, Counted {
 public:
  void reportComplete1(const CompleteResult& result) override { Render(result); }
  // Ends the chain that Touch starts: it renders the result and calls nothing further, so one
  // callback cannot set off another.
  void reportFailed(FailedResult result) override { Render(result); }
  void reportComplete2(const CompleteResult& result) override { Render(result); }
};

}  // namespace

int LiveImplementations() { return live.load(); }
void SetCallBackMonitors(bool callBack) { callBackMonitors.store(callBack); }

// Each factory hands over the only reference to a fresh object. make_shared remembers the concrete
// type, so ~Counted runs when the last reference goes, even though that reference is to the
// interface.
std::shared_ptr<IPrintDevice> MakeAcceptingDevice() { return std::make_shared<Device>(); }
std::shared_ptr<IPrintDeviceClient> MakeAcceptingClient() { return std::make_shared<Client>(); }
std::shared_ptr<IPrinterSuspendClient> MakeAcceptingSuspendClient() { return std::make_shared<SuspendClient>(); }
std::shared_ptr<IPrinter> MakeAcceptingPrinter() { return std::make_shared<Printer>(); }
std::shared_ptr<ISet> MakeAcceptingSet() { return std::make_shared<Set>(); }
std::shared_ptr<ISheet> MakeAcceptingSheet() { return std::make_shared<Sheet>(); }
std::shared_ptr<IProgressMonitor> MakeAcceptingMonitor() { return std::make_shared<Monitor>(); }

}  // namespace korvel_fuzz
