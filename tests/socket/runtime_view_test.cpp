// The runtime's view of itself (runtime_view.h) over a real socket, with
// both ends in this process: who is at each end, the objects with their
// counts, a call in flight with its method, chain and age, the connection a
// request is served for, the served methods' figures, and what is left of a
// connection once it is gone.
#include "test_peer.h"

#include "support/process.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <unistd.h>

namespace socket_test {
namespace {

using test_support::TempDir;
using namespace std::chrono_literals;

const ConnectionView* Find(const Snapshot& snapshot, std::uint64_t serial) {
  for (const ConnectionView& view : snapshot.connections) {
    if (view.serial == serial) return &view;
  }
  return nullptr;
}

const MethodStats* Served(const std::vector<MethodStats>& all, Method method) {
  for (const MethodStats& stats : all) {
    if (stats.module == 0 && (stats.method & 0xff) == method) return &stats;
  }
  return nullptr;
}

// Both ends in this process (the in-process pair, as Connect gives when the
// server is here): objects, served methods, the connection served.
class RuntimeView : public ::testing::Test {
 protected:
  void SetUp() override {
    server->onBlock = [this] {
      serving = ServingConnection();
      blocked.set_value();
    };
    server->Register(dir.Address());
    connection = client->Connect(dir.Address());
  }
  void TearDown() override { server->UnregisterServerImpl(); }

  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> connection;
  std::shared_ptr<ConnectionHandler> serving;
  std::promise<void> blocked;
};

TEST(RuntimeViewOverASocket, ShowsACallInFlightWithItsMethodChainAndAgeAndThePeer) {
  TempDir dir;
  test_support::Child peer(SOCKET_PEER_PATH, {"serve", dir.Address()});
  ASSERT_EQ(peer.WaitForLine("ready", 10s), "ready");
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(dir.Address());
  const std::uint64_t serial = SerialOf(connection);
  ASSERT_NE(serial, 0u);
  auto call = std::async(std::launch::async, [&] { return connection->Send(Request(*connection, 0, kSleep, {400}), true); });
  std::this_thread::sleep_for(100ms);

  const Snapshot snapshot = TakeSnapshot();
  const ConnectionView* mine = Find(snapshot, serial);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(mine->server);
  EXPECT_TRUE(mine->connected);
  EXPECT_EQ(mine->peer.transport, "local");
  EXPECT_EQ(mine->peer.pid, static_cast<long>(peer.Pid()));
  ASSERT_EQ(mine->callsInFlight.size(), 1u);
  const CallView& waiting = mine->callsInFlight[0];
  EXPECT_EQ(waiting.objectId, 0);
  EXPECT_EQ(waiting.module, 0);
  EXPECT_EQ(waiting.method & 0xff, kSleep) << "the request's bytes after its module byte";
  EXPECT_NE(waiting.chain, 0u);
  EXPECT_GE(waiting.age, 90ms);
  EXPECT_LT(waiting.age, 10s);

  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  call.get();
  EXPECT_TRUE(ViewOf(connection).callsInFlight.empty()) << "a call leaves the view with its reply";
}

TEST_F(RuntimeView, NamesTheConnectionARequestIsServedFor) {
  auto call = std::async(std::launch::async, [&] { return connection->Send(Request(*connection, 0, kBlock), true); });
  ASSERT_EQ(blocked.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_NE(serving, nullptr);
  const ConnectionView theirs = ViewOf(serving);
  EXPECT_NE(theirs.serial, 0u);
  EXPECT_TRUE(theirs.server);
  EXPECT_NE(theirs.serial, SerialOf(connection)) << "the server's end, not the client's";
  EXPECT_EQ(ServingConnection(), nullptr) << "this thread serves nothing";
  server->Root()->released = true;
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  call.get();
}

TEST_F(RuntimeView, CountsObjectsAndServedMethodsAndKeepsTheFiguresOfEndsThatAreGone) {
  // The server makes three objects the client holds references to.
  EXPECT_EQ(ReplyInt(connection->Send(Request(*connection, 0, kMakeHeld, {3}), true)), 3);
  for (int i = 0; i < 5; ++i) connection->Send(Request(*connection, 0, kSleep, {1}), true);
  EXPECT_THROW(connection->Send(Request(*connection, 0, kFail), true), RemoteError);

  const Snapshot snapshot = TakeSnapshot();
  const ConnectionView* serverEnd = nullptr;
  for (const ConnectionView& view : snapshot.connections) {
    if (view.server && view.peer.pid == static_cast<long>(::getpid()) && !view.served.empty()) serverEnd = &view;
  }
  ASSERT_NE(serverEnd, nullptr);
  std::vector<std::string> names;
  for (const ObjectView& object : serverEnd->exported) {
    if (object.id != 0) {
      EXPECT_EQ(object.interfaceName, "Held");
      EXPECT_EQ(object.references, 1);
    }
  }
  EXPECT_EQ(serverEnd->exported.size(), 4u) << "the root and three held objects";
  const MethodStats* sleep = Served(serverEnd->served, kSleep);
  ASSERT_NE(sleep, nullptr);
  EXPECT_EQ(sleep->calls, 5u);
  EXPECT_EQ(sleep->errors, 0u);
  EXPECT_GE(sleep->p50, 500us) << "each slept a millisecond";
  EXPECT_LE(sleep->p50, sleep->p99);
  EXPECT_LE(sleep->p99, sleep->max);
  EXPECT_GE(sleep->total, 5ms);
  const MethodStats* fail = Served(serverEnd->served, kFail);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->errors, 1u);

  // Gone: the figures stay in the process's totals.
  const std::uint64_t before = Served(TakeSnapshot().servedInAll, kSleep)->calls;
  connection->Close();
  connection.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until && TakeSnapshot().connections.size() > 0) {
    std::this_thread::sleep_for(10ms);
  }
  const Snapshot after = TakeSnapshot();
  EXPECT_TRUE(after.connections.empty()) << "both ends are gone from the view";
  ASSERT_NE(Served(after.servedInAll, kSleep), nullptr);
  EXPECT_EQ(Served(after.servedInAll, kSleep)->calls, before);
}

TEST(RuntimeViewOfOthers, ANonRuntimeOrEmptyConnectionHasNoView) {
  EXPECT_EQ(SerialOf(nullptr), 0u);
  EXPECT_EQ(ViewOf(nullptr).serial, 0u);
  EXPECT_EQ(ExportedId(nullptr, nullptr, "X"), 0);
}

}  // namespace
}  // namespace socket_test
