// The Korvel component end to end between two processes: a print server
// registered through IPrintDevice::RegisterServer in korvel_peer, a client
// here through IPrintDevice::Connect, every interface, callbacks both ways;
// over a local socket, and on loopback over tcp: and tls:.
#include "korvel_peer.h"
#include "mocks.h"
#include "support/process.h"
#include "transports.h"

#include <vemra/proglibs/conduit/settings.h>
#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvel_socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::StrictMock;
using namespace std::chrono_literals;
namespace conduit = vemra::proglibs::conduit;

// The client's callback objects, as the remote tests mock them.
using Client = remote_test::MockPrintDeviceClient;
using SuspendClient = remote_test::MockPrinterSuspendClient;
using Monitor = remote_test::MockProgressMonitor;

using socket_test::Transport;

class EndToEnd : public ::testing::TestWithParam<Transport> {
 protected:
  static test_support::Environment ServerEnvironment(const TempDir& dir) {
    test_support::Environment environment = socket_test::ServerEnvironment(GetParam());
    const std::string listen =
        GetParam() == Transport::kLocal ? dir.Address("korvel.socket") : socket_test::ListenAddress(GetParam(), dir);
    environment.push_back("CONDUIT_ADDRESS_KORVEL=" + listen);
    return environment;
  }

  void SetUp() override {
    conduit::SetTlsSettings(socket_test::TlsSettingsOf("client"));
    address = socket_test::DialledAddress(GetParam(), server);
    ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
    conduit::SetAddress("KORVEL", address);
    device = IPrintDevice::Connect();
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override {
    conduit::SetAddress("KORVEL", "");
    conduit::SetTlsSettings(conduit::TlsSettings{});
  }

  TempDir dir;
  Child server{KORVEL_PEER_PATH, {}, ServerEnvironment(dir)};
  std::string address;
  std::shared_ptr<IPrintDevice> device;
};

TEST_P(EndToEnd, CarriesEveryInterfaceAndItsCallbacksBetweenProcesses) {
  const auto client = std::make_shared<StrictMock<Client>>();
  const auto monitor = std::make_shared<StrictMock<Monitor>>();
  const auto suspend = std::make_shared<StrictMock<SuspendClient>>();
  const std::thread::id caller = std::this_thread::get_id();
  int onCaller = 0;
  const auto count = [&] { onCaller += std::this_thread::get_id() == caller; };
  {
    InSequence inOrder;
    EXPECT_CALL(*client, notifyEvent1()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent2()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent3()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent4()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent5()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent6()).WillOnce(Invoke(count));
    EXPECT_CALL(*client, notifyEvent7()).WillOnce(Invoke(count));
  }
  const std::shared_ptr<IPrinter> printer = device->registerClient(client);
  ASSERT_NE(printer, nullptr);
  EXPECT_EQ(onCaller, 7) << "callbacks during the call ran on threads other than the caller's";
  ::testing::Mock::VerifyAndClearExpectations(client.get());

  {
    InSequence inOrder;
    EXPECT_CALL(*client, notifyEvent1());
    EXPECT_CALL(*client, notifyEvent2());
    EXPECT_CALL(*client, notifyEvent3());
    EXPECT_CALL(*client, notifyEvent4());
    EXPECT_CALL(*monitor, reportComplete1(CompleteResult()));   // the set's attributes arrived as sent
    EXPECT_CALL(*monitor, reportComplete1(CompleteResult()));
    EXPECT_CALL(*monitor, reportFailed(FAILEDRESULT_SEPARATED));
    EXPECT_CALL(*monitor, reportComplete2(CompleteResult()));
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(3)));   // the length of "abc"
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(PAUSEREASON_TRANSACTION_PRINTING)));
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(PAUSEREASON_HOLD_ON_SHEET)));
  }
  printer->printerCommand1();
  printer->printerCommand2();
  printer->printerCommand3();
  printer->printerCommand4();
  const std::shared_ptr<ISet> set = printer->openSet(monitor, SampleSet());
  ASSERT_NE(set, nullptr);
  printer->printerOperation1(monitor);
  printer->printerOperation2(monitor, true);
  printer->printerOperation3(monitor);
  printer->printerOperation4("abc", monitor);
  printer->printerOperation5(monitor, false, PAUSEREASON_TRANSACTION_PRINTING);
  printer->printerOperation6(monitor, PAUSEREASON_HOLD_ON_SHEET);
  ::testing::Mock::VerifyAndClearExpectations(monitor.get());

  {
    InSequence inOrder;
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(5)));   // the length of "hello"
    EXPECT_CALL(*monitor, reportComplete2(CompleteResult()));
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(STACKEJECT_IF_REQUESTED)));
    EXPECT_CALL(*monitor, reportFailed(static_cast<FailedResult>(3)));   // three pages, each as sent
  }
  set->updateAttributes(SampleSet());
  set->setOperation1("hello", monitor);
  set->setOperation2(monitor, true);
  set->delimitSet(monitor, SETDELIMITER_END_OF_JOB, STACKEJECT_IF_REQUESTED);
  std::shared_ptr<ISheet> sheet = set->openSheet(monitor, SampleSheet(), SampleMedia());
  ASSERT_NE(sheet, nullptr);
  sheet->submitPage1(SamplePage(1));
  sheet->submitPage2(SamplePage(2));
  sheet->submitPage1(SamplePage(3));
  sheet->sheetCommand(true);
  ::testing::Mock::VerifyAndClearExpectations(monitor.get());

  EXPECT_CALL(*suspend, reportRuntimeContradictions(SampleContradictions()));
  EXPECT_CALL(*suspend, reportReconditionActions(SampleActions(RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH)));
  device->notifyReconditionAction(RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH);
  device->registerSuspendClient(suspend);
  device->unregisterSuspendClient(suspend);

  EXPECT_CALL(*client, notifyEvent5());   // the server knew the client by the same proxy
  device->unregisterClient(client);

  // Releases travel too: the server's objects go with the last proxy.
  sheet.reset();
  EXPECT_EQ(server.WaitForLine("destroyed", 10s), "destroyed Sheet");
}

TEST_P(EndToEnd, ReleasesTheServersObjectsWhenTheConnectionIsLost) {
  const auto client = std::make_shared<::testing::NiceMock<Client>>();
  const auto monitor = std::make_shared<::testing::NiceMock<Monitor>>();
  const std::shared_ptr<IPrinter> printer = device->registerClient(client);
  ASSERT_NE(printer, nullptr);
  const std::shared_ptr<ISet> set = printer->openSet(monitor, SampleSet());
  ASSERT_NE(set, nullptr);
  const std::shared_ptr<ISheet> sheet = set->openSheet(monitor, SampleSheet(), SampleMedia());
  ASSERT_NE(sheet, nullptr);

  std::dynamic_pointer_cast<PrintDeviceProxy>(device)->GetConnectionHandler()->Close();
  std::set<std::string> destroyed;
  for (int i = 0; i < 3; ++i) destroyed.insert(server.WaitForLine("destroyed", 10s));
  EXPECT_EQ(destroyed, (std::set<std::string>{"destroyed Printer", "destroyed Set", "destroyed Sheet"}));

  lumo::testing::Capture capture;
  EXPECT_EQ(printer->openSet(monitor, SampleSet()), nullptr) << "a call on a lost connection returned a set";
  sheet->submitPage1(SamplePage(1));   // returns at once
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd,
                         ::testing::Values(Transport::kLocal, Transport::kTcp, Transport::kTls),
                         [](const auto& info) { return socket_test::TransportName(info.param); });

}  // namespace
}  // namespace korvel_socket_test
