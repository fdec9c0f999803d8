// The connector: Connect and registration through the static entry points of
// IPrintDevice, the version check, the entry traces and brokers overrides.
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

using ::testing::Contains;
using ::testing::Field;
using ::testing::IsEmpty;

// A server implementation: the registration entry points are protected, for
// the server's own class.
class Server : public Strict<MockPrintDevice> {
 public:
  static void Register(std::shared_ptr<IPrintDevice> implementation) { RegisterServer(std::move(implementation)); }
  static void Register(std::shared_ptr<IPrintDevice> implementation, std::shared_ptr<InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(std::move(implementation), std::move(brokers));
  }
  static void Unregister() { UnregisterServer(); }
};

// Each test leaves no server behind.
class Connector : public ::testing::Test {
 protected:
  // Runs also after tests that have already unregistered, or that never registered anything, so
  // Unregister must accept an empty connector. Registration is shared by the whole process: a
  // server left over from one test would make the next Register throw ConnectError.
  void TearDown() override { Server::Unregister(); }
};

TEST_F(Connector, ConnectReachesTheServerRegisteredInThisProcess) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  // Created after registration, so the check for no reports covers only Connect and the call
  // through the proxy.
  lumo::testing::Capture capture;

  const std::shared_ptr<IPrintDevice> device = IPrintDevice::Connect();

  ASSERT_NE(device, nullptr);
  // Even within one process Connect hands out a proxy and not the server object itself, so the
  // call below takes the whole marshalling path.
  EXPECT_NE(std::dynamic_pointer_cast<PrintDeviceProxy>(device), nullptr);
  EXPECT_CALL(*server, notifyReconditionAction(RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY));
  device->notifyReconditionAction(RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY);
  EXPECT_THAT(capture.reports(), IsEmpty());
}

// Relies on the TearDown of earlier tests: with any server still registered, Connect would succeed
// here.
TEST_F(Connector, ConnectWithoutAServerPassesTheRuntimesErrorOn) {
  EXPECT_THROW(IPrintDevice::Connect(), conduit::ConnectError);
}

TEST_F(Connector, RegisteringAgainAfterUnregisteringServesTheNewImplementation) {
  auto first = std::make_shared<Server>();
  auto second = std::make_shared<Server>();
  // A weak pointer watches the implementation without keeping it alive.
  const std::weak_ptr<Server> firstWatch = first;
  Server::Register(first);
  EXPECT_CALL(*first, notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS));
  // The proxy is a temporary that dies at the end of this statement, so no client object is left
  // when the server is unregistered.
  IPrintDevice::Connect()->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  Server::Unregister();
  // Gives up the test's own reference. Only after that does the weak pointer tell whether the
  // connector still holds one.
  first.reset();
  EXPECT_TRUE(firstWatch.expired());   // the connector holds the implementation no more
  EXPECT_THROW(IPrintDevice::Connect(), conduit::ConnectError);

  Server::Register(second);
  EXPECT_CALL(*second, notifyReconditionAction(RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS));
  IPrintDevice::Connect()->notifyReconditionAction(RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS);
}

TEST_F(Connector, RegisteringWhileRegisteredPassesTheRuntimesErrorOnAndTheFirstServerStays) {
  auto first = std::make_shared<Server>();
  auto second = std::make_shared<Server>();
  Server::Register(first);
  // The second server has no expectations and is strict, so a call that reached it in place of the
  // first would fail the test.
  EXPECT_THROW(Server::Register(second), conduit::ConnectError);
  EXPECT_CALL(*first, notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS));
  IPrintDevice::Connect()->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
}

TEST_F(Connector, ConnectAndConnectUsingBrokersBehaveAlike) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  // One call for each entry point, both arriving at the same implementation.
  EXPECT_CALL(*server, notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS)).Times(2);
  IPrintDevice::Connect()->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  IPrintDevice::ConnectUsingBrokers(MakeInterfaceBrokers())->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
}

TEST_F(Connector, EntryPointsTraceAtLevelTwoOnly) {
  auto server = std::make_shared<Server>();
  {
    // Level 1 lies just below the level at which the entry points trace. The block ends this
    // capture before the one at level 2 starts, while the server stays registered for the calls
    // that follow.
    lumo::testing::Capture quiet(1);
    Server::Register(server);
    IPrintDevice::Connect();
    EXPECT_THAT(quiet.traces(), IsEmpty());
  }
  lumo::testing::Capture capture(2);
  IPrintDevice::Connect();
  IPrintDevice::ConnectUsingBrokers(MakeInterfaceBrokers());
  // Unregistering has to come before registering again, because a second registration on top of
  // the first throws.
  Server::Unregister();
  Server::Register(server);   // registration is not traced

  const std::vector<lumo::Trace> traces = capture.traces();
  // Must be an ASSERT: the loop indexes names by the number of traces, and a fourth trace would
  // read past the end of the array.
  ASSERT_EQ(traces.size(), 3u);
  // Listed in the order of the three calls above, since the traces are compared by position.
  const char* const names[] = {"vemra::iface::Korvel::IPrintDevice::Connect",
                               "vemra::iface::Korvel::IPrintDevice::ConnectUsingBrokers",
                               "vemra::iface::Korvel::IPrintDevice::UnregisterServer"};
  for (std::size_t i = 0; i < traces.size(); ++i) {
    EXPECT_EQ(traces[i].function, names[i]);
    EXPECT_EQ(traces[i].file, "korvelconnector");
    EXPECT_EQ(traces[i].component, "KORVEL");
    EXPECT_EQ(traces[i].text, "");
  }
}

// Makes every PrintDevice proxy, and counts them.
class CountingBroker : public InterfaceBroker {
 public:
  std::shared_ptr<conduit::IProxy> makePrintDeviceProxy(int objectId,
                                                       std::shared_ptr<conduit::ConnectionHandler> connection,
                                                       std::shared_ptr<InterfaceBrokers> brokers) override {
    // Counts first and then defers to the base class, so callers still get a real, working proxy.
    ++made;
    return InterfaceBroker::makePrintDeviceProxy(objectId, std::move(connection), std::move(brokers));
  }
  int made = 0;
};

TEST_F(Connector, ABrokerOverrideMakesTheRootProxyAndEveryPrintDeviceDecodedOnTheConnection) {
  // Registered without the counting brokers, so what is counted comes from the client side only.
  Server::Register(std::make_shared<Server>());
  auto brokers = std::make_shared<InterfaceBrokers>();
  auto broker = std::make_unique<CountingBroker>();
  // Taken before the unique_ptr is moved away. It stays valid because the record then owns the
  // same object.
  CountingBroker& counting = *broker;
  brokers->broker = std::move(broker);

  const std::shared_ptr<IPrintDevice> device = IPrintDevice::ConnectUsingBrokers(brokers);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(counting.made, 1);

  const std::shared_ptr<conduit::ConnectionHandler> connection =
      std::dynamic_pointer_cast<PrintDeviceProxy>(device)->GetConnectionHandler();
  Bytes other;
  // Any id without a proxy on this connection will do. An id received before would give back its
  // existing proxy, and the broker would not be asked for a new one.
  AppendInt(other, 77);
  EXPECT_NE(PrintDeviceMarshaller::Decode(std::make_shared<conduit::ByteStream>(other.data(), 4), connection, brokers),
            nullptr);
  EXPECT_EQ(counting.made, 2);
}

TEST_F(Connector, ARecordWithoutABrokerIsReportedAndNothingIsDone) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  lumo::testing::Capture capture;

  EXPECT_EQ(IPrintDevice::ConnectUsingBrokers(std::make_shared<InterfaceBrokers>()), nullptr);
  EXPECT_EQ(IPrintDevice::ConnectUsingBrokers(nullptr), nullptr);
  // Removes the working server first. Otherwise the Connect below would reach it, and the refused
  // registration would go unnoticed.
  Server::Unregister();
  Server::Register(server, std::make_shared<InterfaceBrokers>());
  EXPECT_THROW(IPrintDevice::Connect(), conduit::ConnectError);   // nothing was registered

  const std::vector<lumo::Report> reports = capture.reports();
  // Two reports come from the ConnectUsingBrokers calls and one from the registration. The Connect
  // that throws adds none, so index 2 is the registration.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].function, "vemra::iface::Korvel::IPrintDevice::ConnectUsingBrokers");
  EXPECT_EQ(reports[2].function, "vemra::iface::Korvel::IPrintDevice::RegisterServerUsingBrokers");
  for (const lumo::Report& report : reports) {
    EXPECT_EQ(report.text, "The brokers record holds no broker");
    EXPECT_EQ(report.file, "korvelconnector");
  }
}

// The refusal shows as a report and not as an exception from Register. The Connect that follows
// throws because nothing was registered.
TEST_F(Connector, AnEmptyImplementationIsNotRegistered) {
  lumo::testing::Capture capture;
  Server::Register(nullptr);
  EXPECT_THROW(IPrintDevice::Connect(), conduit::ConnectError);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].text, "Cannot register an empty server implementation");
}

// ---- a server of another version

// Answers the root request with a reference to id 0 and `version`, and every
// other request (the root proxy's release) with nothing.
class VersionStub : public conduit::IStub {
 public:
  explicit VersionStub(std::string version) : version_(std::move(version)) {}
  int GetObjectId() override { return 0; }
  void* GetObject() override { return this; }
  std::shared_ptr<conduit::ByteStream> Receive(std::shared_ptr<conduit::ByteStream> request,
                                               std::shared_ptr<conduit::ConnectionHandler> connection) override {
    request->Read(1);
    // The int after the first byte is 0 for the root request. Any other value gets an empty reply
    // of zero bytes.
    if (conduit::IntMarshaller::Decode(*request) != 0) return connection->Allocate(0);
    Bytes reply;
    // The order matters to the reader on the client: first the object id, 0 as in GetObjectId,
    // then the version string.
    AppendInt(reply, 0);
    AppendString(reply, version_);
    auto stream = connection->Allocate(static_cast<unsigned>(reply.size()));
    stream->Write(reply.data(), static_cast<unsigned>(reply.size()));
    return stream;
  }
  void IncreaseReferenceCount() override {}
  // Answers 1 whatever is released, so the count never appears to reach zero.
  int DecreaseReferenceCount(int) override { return 1; }
  bool AcceptsModule(int) override { return true; }

 private:
  std::string version_;
};

class VersionServer : public conduit::Connector {
 public:
  explicit VersionServer(std::string version) : version_(std::move(version)) {}
  // The tests that use this class do not run on the Connector fixture, so this destructor is their
  // only cleanup. It also ends the registration that was given this object's address.
  ~VersionServer() override { UnregisterServerImpl(); }
  void Offer() {
    // The factory captures this copy by value, so it does not reach into the VersionServer when it
    // is called.
    const std::string version = version_;
    RegisterServerImpl(
        "KORVEL", false, "PrintDevice", this,
        [version](void*, int, std::shared_ptr<conduit::ConnectionHandler>) {
          return std::make_shared<VersionStub>(version);
        },
        {"korvel", "jobtune", "gearhand", "pixelforms"});
  }

 private:
  std::string version_;
};

class ServerVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerVersion, OtherThanTheClientsIsReportedAndTheProxyReturnedAllTheSame) {
  // Declared before the capture and thus destroyed after it, so the server stays registered for
  // the whole test.
  const auto server = std::make_shared<VersionServer>(GetParam());
  server->Offer();
  lumo::testing::Capture capture;

  EXPECT_NE(IPrintDevice::Connect(), nullptr);

  const std::vector<lumo::Report> reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  // The versions are compared as exact strings: "4.0" gives "(4.0 != 4.0.0)", although it is a
  // prefix of the client's version.
  EXPECT_EQ(reports[0].text, "Server version differs from client version (" + std::string(GetParam()) + " != 4.0.0)");
  EXPECT_EQ(reports[0].file, "korvelconnector");
  EXPECT_EQ(reports[0].function, "vemra::iface::Korvel::IPrintDeviceConnector::Connect");
  EXPECT_EQ(reports[0].code, 11504);
}

// "4.0.0 " differs by its trailing space alone, so nothing may be trimmed. "%s%s%n" has to come
// out in the report character for character, which fails if the version is ever used as a format
// string.
INSTANTIATE_TEST_SUITE_P(NewerShorterOrHostile, ServerVersion,
                         ::testing::Values("4.0.1", "4.0", "4.0.0 ", "%s%s%n"));

// The counterpart to the tests above: the same stub with an equal version stays silent, so their
// report is due to the version and not to the stub.
TEST(ServerVersionEqual, GivesNoReport) {
  const auto server = std::make_shared<VersionServer>("4.0.0");
  server->Offer();
  lumo::testing::Capture capture;
  EXPECT_NE(IPrintDevice::Connect(), nullptr);
  EXPECT_THAT(capture.reports(), IsEmpty());
}

}  // namespace
}  // namespace remote_test
