// Object references: one stub and one id per object, one proxy per id,
// counts that balance, objects that come home as themselves, and values that
// have no wire form refused before anything leaves.
#include "mocks.h"
#include "support.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote_test {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SaveArg;

// The ASSERT leaves only this helper and not the calling test, but it keeps reports[0] from being
// read when there is none. The file is fixed, so the helper suits marshaller reports only.
void ExpectOneReport(const lumo::testing::Capture& capture, const std::string& text, const std::string& function) {
  const std::vector<lumo::Report> reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, text);
  EXPECT_EQ(reports[0].file, "korvelmarshaller");
  EXPECT_EQ(reports[0].function, function);
}

// A printer on the server, reached from the client through its proxy.
class PrinterReached : public ::testing::Test {
 protected:
  // The order of the members matters: the proxy's initialiser uses both the pair and the printer,
  // and members are destroyed in reverse, so the proxy goes while its connection still exists.
  RemotePair pair;
  std::shared_ptr<Strict<MockPrinter>> printer = std::make_shared<Strict<MockPrinter>>();
  std::shared_ptr<IPrinter> proxy = pair.ToClient<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer));
};

TEST_F(PrinterReached, AMonitorIsReleasedOnTheClientWhenTheServerDropsItsLastProxy) {
  auto monitor = std::make_shared<Strict<MockProgressMonitor>>();
  const std::weak_ptr<MockProgressMonitor> watch = monitor;
  std::shared_ptr<IProgressMonitor> kept;
  // SaveArg copies the pointer the server receives, so the proxy outlives the call. Without it the
  // proxy would be gone when printerOperation1 returns.
  EXPECT_CALL(*printer, printerOperation1(_)).WillOnce(SaveArg<0>(&kept));
  proxy->printerOperation1(monitor);
  // What the server received is a proxy, and its id is the one under which the client keeps the
  // monitor's stub.
  const int id = std::dynamic_pointer_cast<conduit::IProxy>(kept)->GetObjectId();
  monitor.reset();
  ASSERT_FALSE(watch.expired());   // the client's stub keeps it for the server
  ASSERT_NE(pair.client->GetStub(id), nullptr);

  // Drops the last proxy on the server. The checks follow without any waiting, so the release must
  // have been handled by the time reset returns.
  kept.reset();

  EXPECT_EQ(pair.client->GetStub(id), nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST_F(PrinterReached, TheSameObjectSentManyTimesHasOneStubOneIdOneProxyAndOneRelease) {
  auto monitor = std::make_shared<Strict<MockProgressMonitor>>();
  const std::weak_ptr<MockProgressMonitor> watch = monitor;
  std::vector<std::shared_ptr<IProgressMonitor>> kept;
  EXPECT_CALL(*printer, printerOperation3(_)).Times(5).WillRepeatedly(Invoke([&](std::shared_ptr<IProgressMonitor> m) {
    kept.push_back(std::move(m));
  }));
  // Discards the traffic of the fixture's setup, so Requests() holds just the five calls.
  pair.ClearMessages();
  for (int call = 0; call < 5; ++call) proxy->printerOperation3(monitor);
  monitor.reset();

  const std::vector<conduit::Message> requests = pair.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The monitor is the first argument of printerOperation3, and its reference starts at byte 9 of
  // the request.
  const int id = IdAt(requests[0].bytes, 9);
  for (const conduit::Message& request : requests) EXPECT_EQ(IdAt(request.bytes, 9), id);
  for (const auto& arrived : kept) EXPECT_EQ(arrived, kept[0]);

  pair.ClearMessages();
  // All five pointers share one proxy, so only the last of them to go triggers a release.
  kept.clear();

  Bytes release = Header(id, 40);
  // The release carries how many times the reference was received. Five sends are thus settled by
  // one message with the count 5, not by five messages.
  AppendInt(release, 5);
  ASSERT_EQ(pair.Requests().size(), 1u);
  EXPECT_EQ(pair.Requests()[0].bytes, release);
  EXPECT_TRUE(watch.expired());
}

TEST_F(PrinterReached, CountsStayRightWhenTheServerDropsAndReceivesTheSameObjectAgain) {
  auto monitor = std::make_shared<Strict<MockProgressMonitor>>();
  std::shared_ptr<IProgressMonitor> kept;
  // The first call's proxy dies at once; the second arrives after the
  // release and is a new proxy of the same id, counted from 1 again.
  EXPECT_CALL(*printer, printerOperation1(_)).WillOnce(Return());
  EXPECT_CALL(*printer, printerOperation3(_)).WillOnce(SaveArg<0>(&kept));
  lumo::testing::Capture capture;
  proxy->printerOperation1(monitor);
  proxy->printerOperation3(monitor);
  EXPECT_CALL(*monitor, reportFailed(FAILEDRESULT_NOT_SEPARATED));
  // Shows that the second proxy still reaches the monitor after the first release. Had its count
  // started at 2, its own release would take back more than the single send it stands for.
  kept->reportFailed(FAILEDRESULT_NOT_SEPARATED);
  kept.reset();
  EXPECT_TRUE(capture.reports().empty());   // no negative count anywhere
}

TEST_F(PrinterReached, CallsFromSeveralThreadsAtOnceKeepTheCountsRight) {
  auto monitor = std::make_shared<Strict<MockProgressMonitor>>();
  const std::weak_ptr<MockProgressMonitor> watch = monitor;
  // The action can run for several calls at once, and a vector does not allow concurrent
  // push_back.
  std::mutex lock;
  std::vector<std::shared_ptr<IProgressMonitor>> kept;
  constexpr int kThreads = 4;
  // 4 threads times 50 calls make 200 calls of each operation, so the monitor is sent 400 times in
  // all.
  constexpr int kCalls = 50;
  // printerOperation1 drops its monitor at once (a release races the other
  // threads' sends); printerOperation3 keeps it until the end.
  EXPECT_CALL(*printer, printerOperation1(_)).Times(kThreads * kCalls);
  EXPECT_CALL(*printer, printerOperation3(_))
      .Times(kThreads * kCalls)
      .WillRepeatedly(Invoke([&](std::shared_ptr<IProgressMonitor> arrived) {
        const std::lock_guard<std::mutex> hold(lock);
        kept.push_back(std::move(arrived));
      }));
  lumo::testing::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures locals by reference, which holds only because all threads are joined before those
    // locals go out of scope.
    threads.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        proxy->printerOperation1(monitor);
        proxy->printerOperation3(monitor);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  monitor.reset();
  // At this point only the proxies in kept hold the monitor, through the client's stub. A count
  // that had fallen too low would already have freed it.
  ASSERT_FALSE(watch.expired());

  // The opposite check: a count left too high would keep the stub, and with it the monitor, alive
  // after the last proxy is gone.
  kept.clear();

  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(capture.reports().empty());
}

TEST_F(PrinterReached, ALocalObjectThatComesBackIsItself) {
  // Server side: the printer's proxy, sent back to the server, is the printer.
  EXPECT_EQ(pair.ToServer<PrinterMarshaller>(proxy), std::shared_ptr<IPrinter>(printer));
  // Client side: a client's object sent to the server and back is itself.
  const std::shared_ptr<IPrintDeviceClient> client = std::make_shared<Strict<MockPrintDeviceClient>>();
  const std::shared_ptr<IPrintDeviceClient> seenByServer = pair.ToServer<PrintDeviceClientMarshaller>(client);
  // The server sees a proxy and not the client's object, so the equality below has to come from
  // resolving the id on the client.
  EXPECT_NE(seenByServer, client);
  EXPECT_EQ(pair.ToClient<PrintDeviceClientMarshaller>(seenByServer), client);
}

TEST(References, AnUnknownIdOnTheOwningSideIsReportedAndDecodesToEmpty) {
  RemotePair pair;
  Bytes bytes;
  // No object was sent over this fresh pair, so the server has no stub with the id 99. It owns the
  // Sets and therefore cannot answer an unknown id with a new proxy.
  AppendInt(bytes, 99);
  lumo::testing::Capture capture;
  EXPECT_EQ(SetMarshaller::Decode(std::make_shared<conduit::ByteStream>(bytes.data(), bytes.size()), pair.server,
                                  pair.serverBrokers),
            nullptr);
  ExpectOneReport(capture, "Failed to decode Set", "vemra::iface::Korvel::SetMarshaller::Decode");
}

TEST(References, AnIdOfAnotherInterfacesStubDecodesToEmpty) {
  RemotePair pair;
  const std::shared_ptr<ISheet> sheet = std::make_shared<Strict<MockSheet>>();
  // Encoding on the owning side makes the sheet's stub, so the id that is decoded below does exist
  // but belongs to a Sheet.
  const std::shared_ptr<conduit::ByteStream> reference =
      RemotePair::Encode<SheetMarshaller>(sheet, pair.server, pair.serverBrokers);
  lumo::testing::Capture capture;
  EXPECT_EQ(SetMarshaller::Decode(reference, pair.server, pair.serverBrokers), nullptr);
  ExpectOneReport(capture, "Failed to decode Set", "vemra::iface::Korvel::SetMarshaller::Decode");
  // Asks the broker directly: it too refuses to give out a Sheet's stub as a Set.
  EXPECT_EQ(pair.serverBrokers->broker->getSetInstance(pair.server->GetStub(conduit::GetInt32(reference->Data()))),
            nullptr);
}

TEST(References, TheSameIdReceivedTwiceIsOneProxy) {
  RemotePair pair;
  const std::shared_ptr<ISheet> sheet = std::make_shared<Strict<MockSheet>>();
  const std::shared_ptr<ISheet> first = pair.ToClient<SheetMarshaller>(sheet);
  const std::shared_ptr<ISheet> second = pair.ToClient<SheetMarshaller>(sheet);
  EXPECT_EQ(first, second);
  // The client gets a proxy although the sheet lives in the same process.
  EXPECT_NE(std::dynamic_pointer_cast<SheetProxy>(first), nullptr);
}

TEST(References, AnEmptyReferenceIsRefusedBeforeTheRequestLeavesAndTheCallFails) {
  RemotePair pair;
  auto printer = std::make_shared<Strict<MockPrinter>>();
  const std::shared_ptr<IPrinter> proxy = pair.ToClient<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer));
  pair.ClearMessages();
  lumo::testing::Capture capture;

  // The argument fails to encode on the calling side, hence StreamError, and no message is sent.
  // The strict printer would also fail the test if the call arrived.
  EXPECT_THROW(proxy->printerOperation4("text", nullptr), conduit::StreamError);

  ExpectOneReport(capture, "Cannot encode an empty ProgressMonitor reference",
                  "vemra::iface::Korvel::ProgressMonitorMarshaller::Encode");
  EXPECT_TRUE(pair.Messages().empty());
}

TEST(References, AnEmptyResultIsRefusedAndTheCallerGetsAnError) {
  RemotePair pair;
  auto printer = std::make_shared<Strict<MockPrinter>>();
  EXPECT_CALL(*printer, openSet(_, _)).WillOnce(Return(nullptr));
  const std::shared_ptr<IPrinter> proxy = pair.ToClient<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer));
  lumo::testing::Capture capture;

  // Here the request does arrive and openSet runs. Only its result cannot be encoded on the
  // server, so the caller sees a RemoteError and not the StreamError of an argument that is
  // refused locally.
  EXPECT_THROW(proxy->openSet(std::make_shared<MockProgressMonitor>(), SetAttributes()), conduit::RemoteError);

  ExpectOneReport(capture, "Cannot encode an empty Set reference", "vemra::iface::Korvel::SetMarshaller::Encode");
}

TEST(References, OnTheNonOwningSideOnlyAProxyOfThisConnectionHasAWireForm) {
  // Two pairs give two separate connections, so a genuine proxy can still belong to the wrong one.
  RemotePair pair, other;
  const std::shared_ptr<ISet> local = std::make_shared<Strict<MockSet>>();
  const std::shared_ptr<ISet> otherProxy = other.ToClient<SetMarshaller>(local);
  const std::shared_ptr<ISet> ownProxy = pair.ToClient<SetMarshaller>(local);
  // The first value is no proxy at all, and the second is a proxy of the other connection. Both
  // must be refused with the same report.
  const std::shared_ptr<ISet> refused[] = {local, otherProxy};
  for (const std::shared_ptr<ISet>& value : refused) {
    // A new capture for each value, because ExpectOneReport wants exactly one.
    lumo::testing::Capture capture;
    // Has room for one id of 4 bytes. Size() counts what was written, so 0 shows that the refused
    // value left no partial output.
    conduit::ByteStream stream(4);
    SetMarshaller::Encode(stream, value, WireContext{pair.client, pair.clientBrokers});
    EXPECT_EQ(stream.Size(), 0u);
    ExpectOneReport(capture, "Cannot encode a Set that is not a proxy of this connection",
                    "vemra::iface::Korvel::SetMarshaller::Encode");
  }
  conduit::ByteStream stream(4);
  SetMarshaller::Encode(stream, ownProxy, WireContext{pair.client, pair.clientBrokers});
  EXPECT_EQ(conduit::GetInt32(stream.Data()), std::dynamic_pointer_cast<conduit::IProxy>(ownProxy)->GetObjectId());
}

TEST(References, ABrokersRecordWithoutABrokerMakesNothing) {
  RemotePair pair;
  const auto empty = std::make_shared<InterfaceBrokers>();
  const std::shared_ptr<ISet> local = std::make_shared<Strict<MockSet>>();
  lumo::testing::Capture capture;
  conduit::ByteStream stream(4);
  // The owning side needs the broker to make a stub for a new object, while the Decode below needs
  // it to make a proxy. Each fails with its own report, in the order of the calls.
  SetMarshaller::Encode(stream, local, WireContext{pair.server, empty});
  EXPECT_EQ(stream.Size(), 0u);
  Bytes bytes;
  AppendInt(bytes, 1);
  EXPECT_EQ(SetMarshaller::Decode(std::make_shared<conduit::ByteStream>(bytes.data(), bytes.size()), pair.client,
                                  empty),
            nullptr);
  const std::vector<lumo::Report> reports = capture.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "Cannot encode a Set: no stub was made for it");
  EXPECT_EQ(reports[1].text, "Failed to decode Set");
}

// A reference is one 32-bit id, so the size does not depend on the pointer. Even an empty one
// counts as 4, although Encode refuses it.
TEST(References, SizeOfIsFourWhateverThePointerHolds) {
  EXPECT_EQ(SetMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(ProgressMonitorMarshaller::SizeOf(std::make_shared<MockProgressMonitor>()), 4);
}

TEST(Brokers, MakeInterfaceBrokersGivesIndependentRecordsEachWithItsOwnBroker) {
  const std::shared_ptr<InterfaceBrokers> first = MakeInterfaceBrokers();
  const std::shared_ptr<InterfaceBrokers> second = MakeInterfaceBrokers();
  ASSERT_NE(first->broker, nullptr);
  ASSERT_NE(second->broker, nullptr);
  EXPECT_NE(first, second);
  // With separate brokers, replacing the broker in one record, as a test with its own broker does,
  // leaves the other record as it was.
  EXPECT_NE(first->broker.get(), second->broker.get());
}

}  // namespace
}  // namespace remote_test
