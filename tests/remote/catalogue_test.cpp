// Every method of every interface through its proxy: the implementation on
// the other side receives equal values, interface arguments arrive as proxies
// that reach the sender's objects, and calls nest in both directions.
#include "mocks.h"
#include "support.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace remote_test {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NotNull;
using ::testing::Return;
using ::testing::SaveArg;

// A client connected to a server: the client has registered and opened a set
// and a sheet, each reached through its proxy.
class Catalogue : public ::testing::Test {
 protected:
  // Walks from the root to the printer, the set and the sheet, each opened through the proxy
  // before it, and keeps the proxy under which the server sees the client. A failed ASSERT here
  // also keeps the test body from running. The expectations are verified and cleared at the end,
  // so a test can set its own for the same methods and return the same objects again.
  void SetUp() override {
    EXPECT_CALL(*device, registerClient(NotNull())).WillOnce(DoAll(SaveArg<0>(&clientSeenByServer), Return(printer)));
    EXPECT_CALL(*printer, openSet(NotNull(), _)).WillOnce(Return(set));
    EXPECT_CALL(*set, openSheet(NotNull(), _, _)).WillOnce(Return(sheet));
    root = pair.ConnectRoot(device);
    ASSERT_NE(root, nullptr);
    printerProxy = root->registerClient(deviceClient);
    ASSERT_NE(printerProxy, nullptr);
    setProxy = printerProxy->openSet(monitor, SetAttributes());
    ASSERT_NE(setProxy, nullptr);
    sheetProxy = setProxy->openSheet(monitor, SheetAttributes(), MediaAttributes());
    ASSERT_NE(sheetProxy, nullptr);
    ::testing::Mock::VerifyAndClearExpectations(device.get());
    ::testing::Mock::VerifyAndClearExpectations(printer.get());
    ::testing::Mock::VerifyAndClearExpectations(set.get());
  }

  // `arrived` (a monitor the server received) leads back to the client's monitor.
  void ExpectReachesClientMonitor(const std::shared_ptr<IProgressMonitor>& arrived) {
    ASSERT_NE(arrived, nullptr);
    // The call is made on the server's proxy and expected on the client's mock. Since the
    // expectation is cleared again afterwards, this can run for one monitor after another.
    EXPECT_CALL(*monitor, reportFailed(FAILEDRESULT_SEPARATION_STATUS_UNCLEAR));
    arrived->reportFailed(FAILEDRESULT_SEPARATION_STATUS_UNCLEAR);
    ::testing::Mock::VerifyAndClearExpectations(monitor.get());
  }

  // Declared before the proxies and so destroyed after them, because their releases travel through
  // it.
  RemotePair pair;
  std::shared_ptr<Strict<MockPrintDevice>> device = std::make_shared<Strict<MockPrintDevice>>();
  std::shared_ptr<Strict<MockPrinter>> printer = std::make_shared<Strict<MockPrinter>>();
  std::shared_ptr<Strict<MockSet>> set = std::make_shared<Strict<MockSet>>();
  std::shared_ptr<Strict<MockSheet>> sheet = std::make_shared<Strict<MockSheet>>();
  std::shared_ptr<Strict<MockPrintDeviceClient>> deviceClient = std::make_shared<Strict<MockPrintDeviceClient>>();
  std::shared_ptr<Strict<MockPrinterSuspendClient>> suspendClient =
      std::make_shared<Strict<MockPrinterSuspendClient>>();
  std::shared_ptr<Strict<MockProgressMonitor>> monitor = std::make_shared<Strict<MockProgressMonitor>>();

  std::shared_ptr<IPrintDevice> root;
  std::shared_ptr<IPrinter> printerProxy;
  std::shared_ptr<ISet> setProxy;
  std::shared_ptr<ISheet> sheetProxy;
  // The server's proxy for `deviceClient`; it is held here so that tests can call back as the
  // server would.
  std::shared_ptr<IPrintDeviceClient> clientSeenByServer;
};

TEST_F(Catalogue, PrintDeviceMethodsArriveWithTheirArguments) {
  std::shared_ptr<IPrintDeviceClient> unregistered;
  std::shared_ptr<IPrinterSuspendClient> suspendSeen, suspendUnregistered;
  EXPECT_CALL(*device, unregisterClient(_)).WillOnce(SaveArg<0>(&unregistered));
  EXPECT_CALL(*device, registerSuspendClient(_)).WillOnce(SaveArg<0>(&suspendSeen));
  EXPECT_CALL(*device, unregisterSuspendClient(_)).WillOnce(SaveArg<0>(&suspendUnregistered));
  EXPECT_CALL(*device, notifyReconditionAction(RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH));

  root->unregisterClient(deviceClient);
  root->registerSuspendClient(suspendClient);
  root->unregisterSuspendClient(suspendClient);
  root->notifyReconditionAction(RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH);

  // One object, one proxy: what registerClient received is what unregisterClient received.
  EXPECT_EQ(unregistered, clientSeenByServer);
  // Both calls sent the same suspend client, so the server must have met it as one proxy.
  EXPECT_EQ(suspendUnregistered, suspendSeen);
  // The expectation sits on the client's own object, so the call has to cross from the server to
  // the client to meet it.
  EXPECT_CALL(*deviceClient, notifyEvent5());
  clientSeenByServer->notifyEvent5();
  EXPECT_CALL(*suspendClient, reportReconditionActions(SampleActions()));
  suspendSeen->reportReconditionActions(SampleActions());
}

TEST_F(Catalogue, PrinterMethodsArriveWithTheirArguments) {
  // One place for each of the first six methods that take a monitor; the seventh,
  // printerOperation6, uses `sixth`.
  std::shared_ptr<IProgressMonitor> seen[6];
  EXPECT_CALL(*printer, openSet(_, SampleSetAttributes())).WillOnce(DoAll(SaveArg<0>(&seen[0]), Return(set)));
  EXPECT_CALL(*printer, printerOperation1(_)).WillOnce(SaveArg<0>(&seen[1]));
  EXPECT_CALL(*printer, printerOperation2(_, true)).WillOnce(SaveArg<0>(&seen[2]));
  EXPECT_CALL(*printer, printerOperation3(_)).WillOnce(SaveArg<0>(&seen[3]));
  // The monitor is the second argument here, hence SaveArg<1>.
  EXPECT_CALL(*printer, printerOperation4("toner low: pause after this set", _)).WillOnce(SaveArg<1>(&seen[4]));
  EXPECT_CALL(*printer, printerOperation5(_, true, PAUSEREASON_ERROR_RECOVERY)).WillOnce(SaveArg<0>(&seen[5]));
  std::shared_ptr<IProgressMonitor> sixth;
  EXPECT_CALL(*printer, printerOperation6(_, PAUSEREASON_QA_MEDIA_CHANGED)).WillOnce(SaveArg<0>(&sixth));
  {
    // The commands carry no arguments that could tell them apart, so the sequence is what shows
    // that each proxy method reaches its own counterpart.
    InSequence commands;
    EXPECT_CALL(*printer, printerCommand1());
    EXPECT_CALL(*printer, printerCommand2());
    EXPECT_CALL(*printer, printerCommand3());
    EXPECT_CALL(*printer, printerCommand4());
  }

  // SetUp has already sent this set to the client, so its reference must resolve to the existing
  // proxy and not to a second one.
  EXPECT_EQ(printerProxy->openSet(monitor, SampleSetAttributes()), setProxy);
  printerProxy->printerOperation1(monitor);
  printerProxy->printerOperation2(monitor, true);
  printerProxy->printerOperation3(monitor);
  printerProxy->printerOperation4("toner low: pause after this set", monitor);
  printerProxy->printerOperation5(monitor, true, PAUSEREASON_ERROR_RECOVERY);
  printerProxy->printerOperation6(monitor, PAUSEREASON_QA_MEDIA_CHANGED);
  printerProxy->printerCommand1();
  printerProxy->printerCommand2();
  printerProxy->printerCommand3();
  printerProxy->printerCommand4();

  // An entry that no call filled is null and fails in the helper.
  for (const auto& arrived : seen) ExpectReachesClientMonitor(arrived);
  ExpectReachesClientMonitor(sixth);
}

TEST_F(Catalogue, SetMethodsArriveWithTheirArguments) {
  std::shared_ptr<IProgressMonitor> seen[4];
  EXPECT_CALL(*set, updateAttributes(SampleSetAttributes()));
  EXPECT_CALL(*set, setOperation1("offset every 10th", _)).WillOnce(SaveArg<1>(&seen[0]));
  EXPECT_CALL(*set, openSheet(_, SampleSheetAttributes(), SampleMediaAttributes()))
      .WillOnce(DoAll(SaveArg<0>(&seen[1]), Return(sheet)));
  EXPECT_CALL(*set, delimitSet(_, SETDELIMITER_END_OF_JOB, STACKEJECT_IF_REQUESTED)).WillOnce(SaveArg<0>(&seen[2]));
  EXPECT_CALL(*set, setOperation2(_, true)).WillOnce(SaveArg<0>(&seen[3]));

  setProxy->updateAttributes(SampleSetAttributes());
  setProxy->setOperation1("offset every 10th", monitor);
  // The sheet is the one opened in SetUp, so the same proxy comes back, as with the set above.
  EXPECT_EQ(setProxy->openSheet(monitor, SampleSheetAttributes(), SampleMediaAttributes()), sheetProxy);
  setProxy->delimitSet(monitor, SETDELIMITER_END_OF_JOB, STACKEJECT_IF_REQUESTED);
  setProxy->setOperation2(monitor, true);

  for (const auto& arrived : seen) ExpectReachesClientMonitor(arrived);
}

TEST_F(Catalogue, SheetMethodsArriveWithTheirArguments) {
  // Differs from the first page in one changed and one cleared field, so the test would notice if
  // the second call repeated the first page's values or filled in the missing one.
  PageAttributes second = SamplePageAttributes();
  second.setBitmapId(1235);
  second.clearScreenText();
  {
    InSequence pages;
    EXPECT_CALL(*sheet, submitPage1(SamplePageAttributes()));
    EXPECT_CALL(*sheet, submitPage2(second));
    EXPECT_CALL(*sheet, sheetCommand(true));
    // Both values of the flag are sent, so a constant on either side would be noticed.
    EXPECT_CALL(*sheet, sheetCommand(false));
  }
  sheetProxy->submitPage1(SamplePageAttributes());
  sheetProxy->submitPage2(second);
  sheetProxy->sheetCommand(true);
  sheetProxy->sheetCommand(false);
}

TEST_F(Catalogue, CallbackMethodsArriveAtTheClientWithTheirArguments) {
  std::shared_ptr<IProgressMonitor> monitorSeen;
  std::shared_ptr<IPrinterSuspendClient> suspendSeen;
  // The server can call back only through proxies it was given, so two ordinary calls hand them
  // over first.
  EXPECT_CALL(*printer, printerOperation1(_)).WillOnce(SaveArg<0>(&monitorSeen));
  EXPECT_CALL(*device, registerSuspendClient(_)).WillOnce(SaveArg<0>(&suspendSeen));
  printerProxy->printerOperation1(monitor);
  root->registerSuspendClient(suspendClient);

  // Left at its defaults, so that reportComplete2 carries a value different from that of
  // reportComplete1.
  CompleteResult other;
  {
    InSequence callbacks;
    EXPECT_CALL(*monitor, reportComplete1(SampleCompleteResult()));
    EXPECT_CALL(*monitor, reportFailed(FAILEDRESULT_FUSER_TWICE));
    EXPECT_CALL(*monitor, reportComplete2(other));
    EXPECT_CALL(*suspendClient, reportRuntimeContradictions(SampleContradictions()));
    EXPECT_CALL(*suspendClient, reportReconditionActions(SampleActions()));
    // An empty list has to arrive as an empty list, also right after a filled one.
    EXPECT_CALL(*suspendClient, reportReconditionActions(ReconditionActionList()));
    EXPECT_CALL(*deviceClient, notifyEvent1());
    EXPECT_CALL(*deviceClient, notifyEvent7());
  }
  monitorSeen->reportComplete1(SampleCompleteResult());
  monitorSeen->reportFailed(FAILEDRESULT_FUSER_TWICE);
  monitorSeen->reportComplete2(other);
  suspendSeen->reportRuntimeContradictions(SampleContradictions());
  suspendSeen->reportReconditionActions(SampleActions());
  suspendSeen->reportReconditionActions(ReconditionActionList());
  clientSeenByServer->notifyEvent1();
  clientSeenByServer->notifyEvent7();
}

// Three calls are open at once: openSet waits for the monitor, and the monitor waits for
// printerCommand3. This works only if each end serves incoming requests while it waits for a reply
// of its own; otherwise the test would hang.
TEST_F(Catalogue, TheServerCallsBackDuringACallAndTheCallbackCallsIntoTheServerAgain) {
  std::vector<std::string> order;
  EXPECT_CALL(*printer, openSet(_, _))
      .WillOnce(Invoke([&](std::shared_ptr<IProgressMonitor> progress, const SetAttributes&) {
        order.push_back("openSet begins");
        progress->reportFailed(FAILEDRESULT_CONNECTION_LOST);
        order.push_back("openSet ends");
        return std::shared_ptr<ISet>(set);
      }));
  EXPECT_CALL(*monitor, reportFailed(FAILEDRESULT_CONNECTION_LOST)).WillOnce(Invoke([&](FailedResult) {
    order.push_back("monitor called");
    printerProxy->printerCommand3();
  }));
  EXPECT_CALL(*printer, printerCommand3()).WillOnce(Invoke([&] { order.push_back("printerCommand3"); }));

  EXPECT_EQ(printerProxy->openSet(monitor, SampleSetAttributes()), setProxy);

  // printerCommand3 finishes before openSet ends, which shows that it was served inside the outer
  // call and not queued behind it.
  EXPECT_EQ(order, (std::vector<std::string>{"openSet begins", "monitor called", "printerCommand3", "openSet ends"}));
}

TEST_F(Catalogue, AnExceptionOfTheImplementationFailsOnlyThatCall) {
  // The exception does not cross as its own type: the caller catches a RemoteError whose text
  // contains the original message.
  EXPECT_CALL(*printer, printerCommand1()).WillOnce(Invoke([] { throw std::runtime_error("paper path blocked"); }));
  EXPECT_CALL(*printer, printerCommand2());
  try {
    printerProxy->printerCommand1();
    // Without this line, a call that returned normally would let the test pass.
    ADD_FAILURE() << "no error reached the caller";
  } catch (const conduit::RemoteError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("paper path blocked"));
  }
  // The next call on the same proxy must still arrive, so the exception may cost neither the stub
  // nor the connection.
  printerProxy->printerCommand2();
}

}  // namespace
}  // namespace remote_test
