// The call frame: request header, empty replies, release requests, the stubs'
// counting and refusals, lost connections and the root request.
#include "mocks.h"
#include "support.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Invoke;
using ::testing::Return;

// Notes which of its methods ran, by slot.
class RecordingDeviceClient : public IPrintDeviceClient {
 public:
  void notifyEvent1() override { slots.push_back(1); }
  void notifyEvent2() override { slots.push_back(2); }
  void notifyEvent3() override { slots.push_back(3); }
  void notifyEvent4() override { slots.push_back(4); }
  void notifyEvent5() override { slots.push_back(5); }
  void notifyEvent6() override { slots.push_back(6); }
  void notifyEvent7() override { slots.push_back(7); }
  std::vector<int> slots;
};

// Component, severity and code are the same for all callers, so they are fixed here. The ASSERT
// guards the index accesses below it, but it leaves only this helper; the calling test goes on.
void ExpectOneReport(const lumo::testing::Capture& capture, const std::string& text, const std::string& source,
                     const std::string& function) {
  const std::vector<lumo::Report> reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, text);
  EXPECT_EQ(reports[0].file, source);
  EXPECT_EQ(reports[0].function, function);
  EXPECT_EQ(reports[0].component, "KORVEL");
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
}

// A client's IPrintDeviceClient, made known to the server: its stub on the
// client end, its proxy on the server end.
class DeviceClientOverThePair : public ::testing::Test {
 protected:
  // Sending the implementation creates the stub on the client and returns the server's proxy. The
  // id is read through IProxy, since both ends name the object by it in their headers. Clearing
  // the messages lets a test count only the traffic it causes itself.
  void SetUp() override {
    proxy = pair.ToServer<PrintDeviceClientMarshaller>(std::shared_ptr<IPrintDeviceClient>(implementation));
    ASSERT_NE(proxy, nullptr);
    id = std::dynamic_pointer_cast<conduit::IProxy>(proxy)->GetObjectId();
    pair.ClearMessages();
  }

  // Declared first and so destroyed last: the proxy below sends its release through the pair when
  // the fixture goes away.
  RemotePair pair;
  std::shared_ptr<RecordingDeviceClient> implementation = std::make_shared<RecordingDeviceClient>();
  std::shared_ptr<IPrintDeviceClient> proxy;
  int id = 0;
};

TEST_F(DeviceClientOverThePair, EveryCallSendsTheBareHeaderAndGetsAnEmptyReply) {
  // The order matters, because the index of an entry gives its method id on the wire.
  const std::vector<void (IPrintDeviceClient::*)()> methods{
      &IPrintDeviceClient::notifyEvent1, &IPrintDeviceClient::notifyEvent2, &IPrintDeviceClient::notifyEvent3,
      &IPrintDeviceClient::notifyEvent4, &IPrintDeviceClient::notifyEvent5, &IPrintDeviceClient::notifyEvent6,
      &IPrintDeviceClient::notifyEvent7};
  for (std::size_t slot = 0; slot < methods.size(); ++slot) {
    SCOPED_TRACE("notifyEvent" + std::to_string(slot + 1));
    pair.ClearMessages();
    ((*proxy).*methods[slot])();
    const std::vector<conduit::Message> messages = pair.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0].toServer);
    EXPECT_FALSE(messages[0].isReply);
    // Ids start at 8 for notifyEvent1, so notifyEvent7, at index 6, has 14. Id 7 just below them
    // is the release request.
    EXPECT_EQ(messages[0].bytes, Header(id, 8 + static_cast<int>(slot)));
    EXPECT_TRUE(messages[1].isReply);
    // A method without a result is still answered, with a reply of zero bytes.
    EXPECT_TRUE(messages[1].bytes.empty());
  }
  EXPECT_EQ(implementation->slots, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(DeviceClientOverThePair, AProxyGivesItsWholeCountBackOnceAndTheStubAndImplementationGo) {
  // The same object arrives twice more: the runtime raises both counts.
  EXPECT_EQ(pair.ToServer<PrintDeviceClientMarshaller>(std::shared_ptr<IPrintDeviceClient>(implementation)), proxy);
  EXPECT_EQ(pair.ToServer<PrintDeviceClientMarshaller>(std::shared_ptr<IPrintDeviceClient>(implementation)), proxy);
  // The weak pointer shows when the implementation dies; once the fixture's own reference is
  // dropped, the stub is what keeps it alive.
  const std::weak_ptr<RecordingDeviceClient> watch = implementation;
  implementation.reset();
  pair.ClearMessages();

  lumo::testing::Capture capture;
  proxy.reset();

  // A release is the 9-byte header with method id 7, followed by the count as a 4-byte integer, 13
  // bytes in all. The count is 3, one from SetUp and two from the repeated sends, and it goes out
  // in a single request.
  Bytes release = Header(id, 7);
  AppendInt(release, 3);
  const std::vector<conduit::Message> messages = pair.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes, release);
  EXPECT_EQ(messages[0].bytes.size(), 13u);
  EXPECT_TRUE(messages[1].bytes.empty());
  // The stub's count went from 3 to 0, which takes it out of the client's table and lets go of the
  // implementation.
  EXPECT_EQ(pair.client->GetStub(id), nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(capture.reports().empty());
}

TEST(Release, AllocatesOnceSendsWaitsFreesAndThenLeavesTheTable) {
  RemotePair pair;
  const std::shared_ptr<IPrintDeviceClient> implementation = std::make_shared<RecordingDeviceClient>();
  // Sent three times: the client's stub holds three references, and the
  // proxy below stands for all three, as the runtime would have counted it.
  int id = 0;
  for (int sent = 0; sent < 3; ++sent) {
    // An encoded reference begins with the object id. Encoding the same object again raises the
    // count of its existing stub, so the three rounds yield the same id.
    id = conduit::GetInt32(
        RemotePair::Encode<PrintDeviceClientMarshaller>(implementation, pair.client, pair.clientBrokers)->Data());
  }
  // Wraps the server's connection and notes the calls the proxy makes on it, which the message log
  // of the pair would not show.
  auto recording = std::make_shared<RecordingConnection>(pair.server);
  std::shared_ptr<conduit::IProxy> proxy =
      pair.serverBrokers->broker->makePrintDeviceClientProxy(id, recording, pair.serverBrokers);
  // A new proxy stands for one reference; two increases bring it to the three that the stub holds.
  proxy->IncreaseReferenceCount();
  proxy->IncreaseReferenceCount();
  lumo::testing::Capture capture;

  proxy.reset();

  // The Free gives back the reply, so the proxy has waited for the answer before it leaves the
  // table.
  EXPECT_THAT(recording->Events(), ElementsAre("Allocate 13", "Send 13", "Free", "RemoveProxy " + std::to_string(id)));
  Bytes release = Header(id, 7);
  AppendInt(release, 3);
  EXPECT_EQ(pair.Requests().back().bytes, release);
  EXPECT_EQ(pair.client->GetStub(id), nullptr);
  EXPECT_TRUE(capture.reports().empty());
}

TEST_F(DeviceClientOverThePair, ReleaseGoesOutOnceAlsoWhenTheConnectionIsLost) {
  auto recording = std::make_shared<RecordingConnection>(pair.server);
  // The proxy is made by hand on a recording connection while the link is still up; the link is
  // cut afterwards, so the release is what meets the lost connection.
  std::shared_ptr<conduit::IProxy> made =
      pair.serverBrokers->broker->makePrintDeviceClientProxy(id, recording, pair.serverBrokers);
  pair.client->Close();
  lumo::testing::Capture capture;

  // The release is sent from the proxy's destructor, and an exception escaping from there would
  // end the program.
  EXPECT_NO_THROW(made.reset());

  // No Free appears because no reply came, yet the proxy still leaves the table.
  EXPECT_THAT(recording->Events(), ElementsAre("Allocate 13", "Send 13", "RemoveProxy " + std::to_string(id)));
  EXPECT_TRUE(capture.reports().empty());
}

TEST_F(DeviceClientOverThePair, AMethodWithoutResultReturnsNormallyOnALostConnection) {
  pair.client->Close();
  lumo::testing::Capture capture;
  // Nothing is owed to the caller here, so the loss is neither thrown nor reported. Methods with a
  // result behave differently, see LostDuringCall.
  EXPECT_NO_THROW(proxy->notifyEvent1());
  EXPECT_TRUE(implementation->slots.empty());
  EXPECT_TRUE(capture.reports().empty());
}

TEST_F(DeviceClientOverThePair, AnUnknownMethodIdOverTheWireFailsTheCallAndTheStubKeepsServing) {
  lumo::testing::Capture capture;
  std::shared_ptr<conduit::ByteStream> request = pair.server->Allocate(9);
  // The request is written by hand because the proxy has no method that would send this id: 15 is
  // one past notifyEvent7, which has 14.
  const Bytes bytes = Header(id, 15);
  request->Write(bytes.data(), 9);
  // The stub answers an unknown id with no reply at all, and the waiting sender gets that as a
  // RemoteError.
  EXPECT_THROW(pair.server->Send(request, true), conduit::RemoteError);
  ExpectOneReport(capture, "Unsupported method", "korvelstub",
                  "vemra::iface::Korvel::PrintDeviceClientStub::Receive");
  // The refusal concerns the one request; the same stub still serves the next call.
  proxy->notifyEvent2();
  EXPECT_EQ(implementation->slots, std::vector<int>{2});
}

// ---- every stub class

struct StubKind {
  std::string name;
  std::function<std::shared_ptr<conduit::IStub>(RemotePair&)> make;
};

// Interface is deduced from the broker method passed in, so callers name only the mock. The
// implementation goes in twice, as a raw pointer and as an owning one. The raw pointer is taken
// from a shared_ptr<Interface>, so the address that becomes void* is that of the interface and not
// of the mock around it.
template <class Mock, class Interface>
std::shared_ptr<conduit::IStub> MakeStub(RemotePair& pair,
                                          std::shared_ptr<conduit::IStub> (InterfaceBroker::*make)(
                                              void*, int, std::shared_ptr<conduit::ConnectionHandler>,
                                              std::shared_ptr<InterfaceBrokers>, std::shared_ptr<Interface>)) {
  std::shared_ptr<Interface> implementation = std::make_shared<Strict<Mock>>();
  return ((*pair.clientBrokers->broker).*make)(implementation.get(), 5, pair.client, pair.clientBrokers,
                                              implementation);
}

// Looks a stub kind up by name. The table is built on first use and lives until the program ends,
// so the returned reference stays valid. A name that is not in it throws, which makes a misspelt
// test case fail.
const StubKind& Kind(const std::string& name) {
  static const std::vector<StubKind> kinds{
      {"PrintDevice", [](RemotePair& p) { return MakeStub<MockPrintDevice>(p, &InterfaceBroker::makePrintDeviceStub); }},
      {"PrintDeviceClient",
       [](RemotePair& p) { return MakeStub<MockPrintDeviceClient>(p, &InterfaceBroker::makePrintDeviceClientStub); }},
      {"PrinterSuspendClient",
       [](RemotePair& p) {
         return MakeStub<MockPrinterSuspendClient>(p, &InterfaceBroker::makePrinterSuspendClientStub);
       }},
      {"Printer", [](RemotePair& p) { return MakeStub<MockPrinter>(p, &InterfaceBroker::makePrinterStub); }},
      {"Set", [](RemotePair& p) { return MakeStub<MockSet>(p, &InterfaceBroker::makeSetStub); }},
      {"Sheet", [](RemotePair& p) { return MakeStub<MockSheet>(p, &InterfaceBroker::makeSheetStub); }},
      {"ProgressMonitor",
       [](RemotePair& p) { return MakeStub<MockProgressMonitor>(p, &InterfaceBroker::makeProgressMonitorStub); }},
  };
  for (const StubKind& kind : kinds) {
    if (kind.name == name) return kind;
  }
  throw std::invalid_argument(name);
}

// These have to match the names in Kind, which throws for others. They are also the stub class
// names without "Stub", from which the tests build the expected function names.
const char* const kAllKinds[] = {"PrintDevice", "PrintDeviceClient", "PrinterSuspendClient", "Printer",
                                 "Set",         "Sheet",             "ProgressMonitor"};

TEST(Stubs, CountUpAndDownAndReportANegativeCountWhileKeepingIt) {
  RemotePair pair;
  for (const char* name : kAllKinds) {
    SCOPED_TRACE(name);
    const std::shared_ptr<conduit::IStub> stub = Kind(name).make(pair);
    EXPECT_TRUE(stub->AcceptsModule(kKorvelModule));
    // A new stub counts 1, so two increases make 3, and taking 2 away below leaves 1 without a
    // report.
    stub->IncreaseReferenceCount();
    stub->IncreaseReferenceCount();
    {
      // This capture ends with its block, so the next one starts empty and sees only the report of
      // the negative count.
      lumo::testing::Capture capture;
      EXPECT_EQ(stub->DecreaseReferenceCount(2), 1);
      EXPECT_TRUE(capture.reports().empty());
    }
    lumo::testing::Capture capture;
    // 1 - 3 gives -2, which is reported and also returned as it is, not raised to zero.
    EXPECT_EQ(stub->DecreaseReferenceCount(3), -2);
    ExpectOneReport(capture, "Negative reference count", "korvelstub",
                    std::string("vemra::iface::Korvel::") + name + "Stub::DecreaseReferenceCount");
  }
}

TEST(Stubs, AReleaseOfMoreThanTheCountReportsANegativeCount) {
  RemotePair pair;
  auto implementation = std::make_shared<Strict<MockSet>>();
  const std::shared_ptr<ISet> proxy = pair.ToClient<SetMarshaller>(std::shared_ptr<ISet>(implementation));
  const int id = std::dynamic_pointer_cast<conduit::IProxy>(proxy)->GetObjectId();
  std::shared_ptr<conduit::ByteStream> request = pair.client->Allocate(13);
  // Method id 30 is the release of a Set. It gives back 4 references although sending the set once
  // created just one, so the stub ends at 1 - 4 = -3.
  Bytes bytes = Header(id, 30);
  AppendInt(bytes, 4);
  request->Write(bytes.data(), 13);

  lumo::testing::Capture capture;
  pair.client->Send(request, true);

  ExpectOneReport(capture, "Negative reference count", "korvelstub",
                  "vemra::iface::Korvel::SetStub::DecreaseReferenceCount");
  // A count below zero ends the stub's time in the table just as zero does.
  EXPECT_EQ(pair.server->GetStub(id), nullptr);
}

struct UnsupportedCase {
  const char* stub;
  int methodId;
};

// Test names show the stub and the id, not the bytes of the struct.
void PrintTo(const UnsupportedCase& c, std::ostream* out) { *out << c.stub << " " << c.methodId; }

class UnsupportedMethod : public ::testing::TestWithParam<UnsupportedCase> {};

TEST_P(UnsupportedMethod, IsReportedAnsweredWithNoReplyAndReachesNoImplementation) {
  RemotePair pair;
  const std::shared_ptr<conduit::IStub> stub = Kind(GetParam().stub).make(pair);
  lumo::testing::Capture capture;
  // The stub is called directly, so its bare null answer is visible; over the wire the caller
  // would see a RemoteError instead.
  EXPECT_EQ(stub->Receive(StubRequest(GetParam().methodId), pair.client), nullptr);
  ExpectOneReport(capture, "Unsupported method", "korvelstub",
                  std::string("vemra::iface::Korvel::") + GetParam().stub + "Stub::Receive");
}

// A stub must also refuse ids that mean something elsewhere: 0 is the root request, which
// PrintDevice answers, 7 is the release of a PrintDeviceClient and 19 is the Printer's openSet.
// The id -1 covers a negative value.
INSTANTIATE_TEST_SUITE_P(
    IdsOutsideTheStubsSet, UnsupportedMethod,
    ::testing::Values(UnsupportedCase{"PrintDeviceClient", 15}, UnsupportedCase{"PrintDeviceClient", 0},
                      UnsupportedCase{"PrinterSuspendClient", 0}, UnsupportedCase{"Printer", 0},
                      UnsupportedCase{"Set", 0}, UnsupportedCase{"Sheet", 0}, UnsupportedCase{"ProgressMonitor", 0},
                      UnsupportedCase{"Set", 19}, UnsupportedCase{"PrintDevice", 7},
                      UnsupportedCase{"ProgressMonitor", 44}, UnsupportedCase{"Sheet", -1}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so the minus sign
      // is spelled out: Sheet with -1 becomes SheetIdMinus1.
      return std::string(info.param.stub) + "Id" +
             (info.param.methodId < 0 ? "Minus" + std::to_string(-info.param.methodId)
                                      : std::to_string(info.param.methodId));
    });

// ---- sizes and order of a call

TEST(Proxies, ACallAllocatesOneRequestOfItsExactSizeSendsItAndFreesTheReply) {
  RemotePair pair;
  auto printer = std::make_shared<::testing::NiceMock<MockPrinter>>();
  ON_CALL(*printer, openSet).WillByDefault(Return(std::make_shared<MockSet>()));
  // Encoding the printer on the server creates its stub there and yields the id that the hand-made
  // proxy needs.
  const int id = conduit::GetInt32(
      RemotePair::Encode<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer), pair.server, pair.serverBrokers)
          ->Data());
  auto recording = std::make_shared<RecordingConnection>(pair.client);
  std::shared_ptr<conduit::IProxy> made = pair.clientBrokers->broker->makePrinterProxy(id, recording, pair.clientBrokers);
  const std::shared_ptr<IPrinter> proxy = std::dynamic_pointer_cast<IPrinter>(made);
  const std::shared_ptr<IProgressMonitor> monitor = std::make_shared<MockProgressMonitor>();

  proxy->printerOperation5(monitor, true, PAUSEREASON_HOLD_ON_SHEET);
  // The 18 bytes are 9 for the header, 4 for the monitor's reference and 5 for the flag and the
  // pause reason together. One Allocate per call means the size was worked out before anything was
  // written.
  EXPECT_THAT(recording->Events(), ElementsAre("Allocate 18", "Send 18", "Free"));

  // Header, monitor reference and encoded attributes; the attributes vary in length, so their
  // share is asked of the marshaller.
  const std::string setSize = std::to_string(9 + 4 + SetAttributesMarshaller::SizeOf(SampleSetAttributes()));
  EXPECT_NE(proxy->openSet(monitor, SampleSetAttributes()), nullptr);
  // The recorder keeps its events, so the list starts with the three of the first call.
  EXPECT_THAT(recording->Events(),
              ElementsAre("Allocate 18", "Send 18", "Free", "Allocate " + setSize, "Send " + setSize, "Free"));
}

// ---- order of a served call

TEST(Stubs, GiveTheRequestBackBeforeTheImplementationRunsAndAllocateTheExactReply) {
  RemotePair pair;
  auto recording = std::make_shared<RecordingConnection>(pair.server);
  auto printer = std::make_shared<Strict<MockPrinter>>();
  // The stub is made with the plain server connection, but Receive is handed the recorder. The
  // events below therefore show that the request is freed and the reply allocated through the
  // connection passed to Receive.
  const std::shared_ptr<conduit::IStub> stub =
      pair.serverBrokers->broker->makePrinterStub(printer.get(), 5, pair.server, pair.serverBrokers, printer);
  // The note goes into the same list as the connection's events, which gives the run of the
  // implementation its place among them.
  EXPECT_CALL(*printer, printerCommand2()).WillOnce(Invoke([&] { recording->Note("implementation"); }));
  EXPECT_CALL(*printer, openSet).WillOnce(Invoke([&](std::shared_ptr<IProgressMonitor>, const SetAttributes&) {
    recording->Note("implementation");
    return std::make_shared<MockSet>();
  }));

  ASSERT_NE(stub->Receive(StubRequest(27), recording), nullptr);
  // The request is already given back when the implementation runs, so the arguments must have
  // been decoded by then. The empty reply is still allocated, because a null one would mean a
  // refusal.
  EXPECT_THAT(recording->Events(), ElementsAre("Free", "implementation", "Allocate 0"));

  // openSet from the client: a monitor reference (id 1 of the client) and the attributes.
  Bytes arguments;
  AppendInt(arguments, 1);
  const Bytes attributes = EncodedBytes<SetAttributesMarshaller>(SampleSetAttributes());
  arguments.insert(arguments.end(), attributes.begin(), attributes.end());
  const std::shared_ptr<conduit::ByteStream> reply = stub->Receive(StubRequest(19, arguments), recording);
  ASSERT_NE(reply, nullptr);
  // The reply holds nothing but the 4-byte reference to the opened set.
  EXPECT_EQ(reply->Size(), 4u);
  EXPECT_THAT(recording->Events(),
              ElementsAre("Free", "implementation", "Allocate 0", "Free", "implementation", "Allocate 4"));
}

// ---- lost connection in the three methods with a result

struct LostCase {
  const char* name;
  const char* text;
  const char* function;
  // Sets up a server object whose method closes the connection and calls it
  // through its proxy; returns the call's result.
  std::function<bool(RemotePair&)> callReturnsEmpty;
};

// The device closes the server's end while it serves the call and then returns a valid printer.
// That result can no longer travel back, so the client's proxy has to return null.
bool RegisterClientOnClosingDevice(RemotePair& pair) {
  auto device = std::make_shared<Strict<MockPrintDevice>>();
  EXPECT_CALL(*device, registerClient).WillOnce(Invoke([&](std::shared_ptr<IPrintDeviceClient>) {
    pair.server->Close();
    return std::make_shared<MockPrinter>();
  }));
  const std::shared_ptr<IPrintDevice> root = pair.ConnectRoot(device);
  return root->registerClient(std::make_shared<MockPrintDeviceClient>()) == nullptr;
}

bool OpenSetOnClosingPrinter(RemotePair& pair) {
  auto printer = std::make_shared<Strict<MockPrinter>>();
  EXPECT_CALL(*printer, openSet).WillOnce(Invoke([&](std::shared_ptr<IProgressMonitor>, const SetAttributes&) {
    pair.server->Close();
    return std::make_shared<MockSet>();
  }));
  // The printer is sent to the client directly; no root object or registration is needed to call
  // it.
  const std::shared_ptr<IPrinter> proxy = pair.ToClient<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer));
  return proxy->openSet(std::make_shared<MockProgressMonitor>(), SampleSetAttributes()) == nullptr;
}

bool OpenSheetOnClosingSet(RemotePair& pair) {
  auto set = std::make_shared<Strict<MockSet>>();
  EXPECT_CALL(*set, openSheet)
      .WillOnce(Invoke([&](std::shared_ptr<IProgressMonitor>, const SheetAttributes&, const MediaAttributes&) {
        pair.server->Close();
        return std::make_shared<MockSheet>();
      }));
  const std::shared_ptr<ISet> proxy = pair.ToClient<SetMarshaller>(std::shared_ptr<ISet>(set));
  return proxy->openSheet(std::make_shared<MockProgressMonitor>(), SampleSheetAttributes(), SampleMediaAttributes()) ==
         nullptr;
}

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class LostDuringCall : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostDuringCall, AMethodWithAResultReportsItsOwnTextAndReturnsEmpty) {
  RemotePair pair;
  // The capture also covers the setup inside the case's function, so a stray report from there
  // would fail the test too.
  lumo::testing::Capture capture;
  EXPECT_TRUE(GetParam().callReturnsEmpty(pair));
  // The source is the proxy: the loss is reported once, on the calling side, with the name of the
  // method that has to return something.
  ExpectOneReport(capture, GetParam().text, "korvelproxy", GetParam().function);
}

INSTANTIATE_TEST_SUITE_P(
    ThreeMethods, LostDuringCall,
    ::testing::Values(
        LostCase{"registerClient",
                 "The connection was lost unexpectedly during method call but 'PrintDevice.registerClient' has a "
                 "return value or out params!",
                 "vemra::iface::Korvel::PrintDeviceProxy::registerClient", RegisterClientOnClosingDevice},
        LostCase{"openSet",
                 "The connection was lost unexpectedly during method call but 'Printer.openSet' has a return value "
                 "or out params!",
                 "vemra::iface::Korvel::PrinterProxy::openSet", OpenSetOnClosingPrinter},
        LostCase{"openSheet",
                 "The connection was lost unexpectedly during method call but 'Set.openSheet' has a return value or "
                 "out params!",
                 "vemra::iface::Korvel::SetProxy::openSheet", OpenSheetOnClosingSet}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

TEST(LostConnection, AMethodWithoutResultLostDuringTheCallReturnsNormally) {
  RemotePair pair;
  auto device = std::make_shared<Strict<MockPrintDevice>>();
  EXPECT_CALL(*device, unregisterClient).WillOnce(Invoke([&](std::shared_ptr<IPrintDeviceClient>) {
    pair.server->Close();
  }));
  const std::shared_ptr<IPrintDevice> root = pair.ConnectRoot(device);
  lumo::testing::Capture capture;
  EXPECT_NO_THROW(root->unregisterClient(std::make_shared<MockPrintDeviceClient>()));
  // The first call lost the connection halfway; this one starts on a connection already closed.
  // The device has no expectation for it, since it must not arrive.
  EXPECT_NO_THROW(root->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS));
  EXPECT_TRUE(capture.reports().empty());
}

// ---- the root request

TEST(RootRequest, IsAnsweredWithAReferenceToTheRootObjectAndTheVersion) {
  RemotePair pair;
  auto device = std::make_shared<Strict<MockPrintDevice>>();
  const std::shared_ptr<IPrintDevice> root = pair.ConnectRoot(device);
  ASSERT_NE(root, nullptr);

  const std::vector<conduit::Message> messages = pair.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // The root request is a bare header of zeros, since the client has no object id to name yet.
  EXPECT_EQ(messages[0].bytes, Bytes(9, 0));
  Bytes expected;
  AppendInt(expected, std::dynamic_pointer_cast<conduit::IProxy>(root)->GetObjectId());
  AppendString(expected, "4.0.0");
  EXPECT_EQ(messages[1].bytes, expected);

  EXPECT_CALL(*device, notifyReconditionAction(RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY));
  // A call through the received reference shows that it leads to the device itself.
  root->notifyReconditionAction(RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY);
}

TEST(RootRequest, AllocatesTheWholeReplyThenGivesTheRequestBack) {
  RemotePair pair;
  auto device = std::make_shared<Strict<MockPrintDevice>>();
  const std::shared_ptr<conduit::IStub> stub =
      pair.serverBrokers->broker->makePrintDeviceStub(device.get(), 0, pair.server, pair.serverBrokers, device);
  auto recording = std::make_shared<RecordingConnection>(pair.server);
  const std::shared_ptr<conduit::ByteStream> reply = stub->Receive(StubRequest(0), recording);
  ASSERT_NE(reply, nullptr);
  // 4 bytes for the object id leave 9 for the version: its 5 characters and 4 more for the
  // string's length.
  EXPECT_EQ(reply->Size(), 13u);
  // The order is the reverse of an ordinary call, where the request is freed first. No
  // implementation runs in between, as the stub answers this request itself.
  EXPECT_THAT(recording->Events(), ElementsAre("Allocate 13", "Free"));
}

}  // namespace
}  // namespace remote_test
