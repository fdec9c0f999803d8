// gmock implementations of the seven interfaces.
#ifndef KORVEL_TESTS_REMOTE_MOCKS_H
#define KORVEL_TESTS_REMOTE_MOCKS_H

#include <vemra/iface/korvel/korvel.h>

#include <gmock/gmock.h>

#include <memory>
#include <string>

namespace remote_test {

using namespace vemra::iface::Korvel;

// A registerClient call without a scripted result would return an empty pointer, gmock's default
// for shared_ptr. An empty reference cannot be encoded, so tests that call it through a proxy must
// supply a printer.
class MockPrintDevice : public IPrintDevice {
 public:
  MOCK_METHOD(std::shared_ptr<IPrinter>, registerClient, (std::shared_ptr<IPrintDeviceClient>), (override));
  MOCK_METHOD(void, unregisterClient, (std::shared_ptr<IPrintDeviceClient>), (override));
  MOCK_METHOD(void, registerSuspendClient, (std::shared_ptr<IPrinterSuspendClient>), (override));
  MOCK_METHOD(void, unregisterSuspendClient, (std::shared_ptr<IPrinterSuspendClient>), (override));
  MOCK_METHOD(void, notifyReconditionAction, (ReconditionActionType), (override));
};

// The seven events take no arguments and differ only in name, so an event delivered to the wrong
// method shows up only through the expectations.
class MockPrintDeviceClient : public IPrintDeviceClient {
 public:
  MOCK_METHOD(void, notifyEvent1, (), (override));
  MOCK_METHOD(void, notifyEvent2, (), (override));
  MOCK_METHOD(void, notifyEvent3, (), (override));
  MOCK_METHOD(void, notifyEvent4, (), (override));
  MOCK_METHOD(void, notifyEvent5, (), (override));
  MOCK_METHOD(void, notifyEvent6, (), (override));
  MOCK_METHOD(void, notifyEvent7, (), (override));
};

class MockPrinterSuspendClient : public IPrinterSuspendClient {
 public:
  // The lists arrive by reference, so an action that needs one after the call has to copy it.
  MOCK_METHOD(void, reportRuntimeContradictions, (const RuntimeContradictionList&), (override));
  MOCK_METHOD(void, reportReconditionActions, (const ReconditionActionList&), (override));
};

class MockPrinter : public IPrinter {
 public:
  // Has to be given a result when called remotely: the default empty pointer is refused when the
  // reply is encoded.
  MOCK_METHOD(std::shared_ptr<ISet>, openSet, (std::shared_ptr<IProgressMonitor>, const SetAttributes&),
              (override));
  MOCK_METHOD(void, printerOperation1, (std::shared_ptr<IProgressMonitor>), (override));
  MOCK_METHOD(void, printerOperation2, (std::shared_ptr<IProgressMonitor>, bool), (override));
  MOCK_METHOD(void, printerOperation3, (std::shared_ptr<IProgressMonitor>), (override));
  // The text comes before the monitor here, so in this request the monitor's reference does not
  // directly follow the header as it does in the other operations.
  MOCK_METHOD(void, printerOperation4, (const std::string&, std::shared_ptr<IProgressMonitor>), (override));
  MOCK_METHOD(void, printerOperation5, (std::shared_ptr<IProgressMonitor>, bool, PauseReason), (override));
  MOCK_METHOD(void, printerOperation6, (std::shared_ptr<IProgressMonitor>, PauseReason), (override));
  MOCK_METHOD(void, printerCommand1, (), (override));
  MOCK_METHOD(void, printerCommand2, (), (override));
  MOCK_METHOD(void, printerCommand3, (), (override));
  MOCK_METHOD(void, printerCommand4, (), (override));
};

class MockSet : public ISet {
 public:
  MOCK_METHOD(void, updateAttributes, (const SetAttributes&), (override));
  MOCK_METHOD(void, setOperation1, (const std::string&, std::shared_ptr<IProgressMonitor>), (override));
  // Returns an object reference like openSet, so it needs a scripted sheet in the same way.
  MOCK_METHOD(std::shared_ptr<ISheet>, openSheet,
              (std::shared_ptr<IProgressMonitor>, const SheetAttributes&, const MediaAttributes&), (override));
  MOCK_METHOD(void, delimitSet, (std::shared_ptr<IProgressMonitor>, SetDelimiter, StackEject), (override));
  MOCK_METHOD(void, setOperation2, (std::shared_ptr<IProgressMonitor>, bool), (override));
};

class MockSheet : public ISheet {
 public:
  // Both submit methods take the same type, so the compiler would not notice a mix-up between
  // them. Only an expectation on the right name does.
  MOCK_METHOD(void, submitPage1, (const PageAttributes&), (override));
  MOCK_METHOD(void, submitPage2, (const PageAttributes&), (override));
  MOCK_METHOD(void, sheetCommand, (bool), (override));
};

// Passed as an argument to most operations: the mock stays on the client, and the server calls it
// back through a proxy.
class MockProgressMonitor : public IProgressMonitor {
 public:
  MOCK_METHOD(void, reportComplete1, (const CompleteResult&), (override));
  MOCK_METHOD(void, reportFailed, (FailedResult), (override));
  MOCK_METHOD(void, reportComplete2, (const CompleteResult&), (override));
};

// Turns a call without an expectation into a test failure, where a plain mock would only print a
// warning. The remote tests rely on this to notice calls that reach the wrong object or method.
template <class T>
using Strict = ::testing::StrictMock<T>;

}  // namespace remote_test

#endif  // KORVEL_TESTS_REMOTE_MOCKS_H
