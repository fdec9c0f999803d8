// Lost peers: a server killed during calls, a client killed while it holds
// objects, hooks on both sides; over a local socket, tcp: and tls:.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A proxy that, like a generated one, gives its reference back when it dies.
class ReleasingProxy : public IProxy {
 public:
  ReleasingProxy(int id, std::shared_ptr<ConnectionHandler> connection) : id_(id), connection_(std::move(connection)) {}
  ~ReleasingProxy() override {
    // Sent as a call that waits for its reply, so on a dead connection the destructor finishes
    // only if Send returns without one.
    connection_->Send(Request(*connection_, id_, kCount), true);
    connection_->RemoveProxy(id_);
  }
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override {}

 private:
  int id_;
  std::shared_ptr<ConnectionHandler> connection_;
};

// A peer in another process, killed with SIGKILL, over the transport of the
// test's parameter (the TLS files of this process are the client's).
class LostPeer : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { SetTlsSettings(TlsSettingsOf("client")); }
  void TearDown() override {
    SetTlsSettings(TlsSettings{});
    if (server_) server_->UnregisterServerImpl();
  }

  // A socket_peer server; the address to dial it at.
  std::string StartServer(std::unique_ptr<Child>& server) {
    server = std::make_unique<Child>(SOCKET_PEER_PATH, std::vector<std::string>{"serve", ListenAddress(GetParam(), dir)},
                                     ServerEnvironment(GetParam()));
    const std::string address = DialledAddress(GetParam(), *server);
    EXPECT_EQ(server->WaitForLine("ready", 10s), "ready");
    return address;
  }

  // A server in this process (presenting server.crt over tls:); the address
  // its clients in other processes dial.
  std::string RegisterHere() {
    if (GetParam() == Transport::kTls) SetTlsSettings(TlsSettingsOf("server"));
    server_->Register(ListenAddress(GetParam(), dir));
    const std::string listening = ListeningAddresses(kComponent).at(0);
    return GetParam() == Transport::kTls ? "tls:localhost:" + PortOf(listening) : listening;
  }
  test_support::Environment ClientEnvironment() const {
    return GetParam() == Transport::kTls ? TlsEnvironment("client") : test_support::Environment{};
  }

  TempDir dir;
  std::shared_ptr<TestConnector> server_ = std::make_shared<TestConnector>();
};

TEST_P(LostPeer, EveryBlockedCallReturnsEmptyWhenTheServerIsKilled) {
  std::unique_ptr<Child> serverProcess;
  const std::string address = StartServer(serverProcess);
  Child& server = *serverProcess;
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(address);
  auto proxy = connection->GetOrCreateProxy(
      0, [](int id, std::shared_ptr<ConnectionHandler> c) { return std::make_shared<ReleasingProxy>(id, c); });

  constexpr int kCallers = 4;
  std::vector<std::future<std::pair<bool, Clock::time_point>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      const bool replied = connection->Send(Request(*connection, 0, kBlock), true) != nullptr;
      return std::make_pair(replied, Clock::now());
    }));
  }
  for (int i = 0; i < kCallers; ++i) ASSERT_EQ(server.WaitForLine("blocked", 10s), "blocked");
  const Clock::time_point killed = Clock::now();
  server.Kill();
  Clock::duration slowest{};
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "a blocked call did not return";
    const auto [replied, returned] = call.get();
    EXPECT_FALSE(replied);
    slowest = std::max(slowest, returned - killed);
  }
  std::printf("[ figure ] %s: the last of %d blocked calls returned %.2f ms after the kill\n",
              TransportName(GetParam()).c_str(), kCallers, std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Send(Request(*connection, 0, kEcho), true), nullptr) << "a later call was not empty";
  auto destroyed = std::async(std::launch::async, [&] { proxy.reset(); });
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready) << "a proxy on a dead connection blocked";
}

TEST_P(LostPeer, TheServerReleasesTheObjectsOfAKilledClientAndServesTheOthers) {
  std::unique_ptr<Child> serverProcess;
  const std::string address = StartServer(serverProcess);
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(address);
  Child holder(SOCKET_PEER_PATH, {"hold", address, "5"}, ClientEnvironment());
  ASSERT_EQ(holder.WaitForLine("holding", 10s), "holding 5");
  ASSERT_EQ(ReplyInt(connection->Send(Request(*connection, 0, kLiveHeld), true)), 5);

  holder.Kill();
  int live = -1;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    live = ReplyInt(connection->Send(Request(*connection, 0, kLiveHeld), true));
    if (live == 0) break;
  }
  EXPECT_EQ(live, 0) << "the server kept the objects of a dead client";
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "alive"), true)), "alive");
}

// A server in this process, reached over its socket: a spelling of the path
// other than the registered one does not take the in-process shortcut.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override { server->Register(dir.Address()); }
  void TearDown() override { server->UnregisterServerImpl(); }

  std::string SocketAddress() const { return "unix:" + dir.Path() + "/./test.socket"; }

  // Declared first and so destroyed last: the directory outlives both connectors.
  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
};

// Checks the condition every millisecond for up to ten seconds. The check after the loop catches a
// condition that became true during the last sleep.
template <typename Condition>
bool Eventually(Condition condition) {
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return condition();
}

TEST_F(LocalServer, RunsTheConnectorsHooksForAnAcceptedAndALostClient) {
  auto connection = client->Connect(SocketAddress());
  // Connect may return before the server has run its hooks, so the test waits for clientsConnected
  // before it reads the other counters.
  ASSERT_TRUE(Eventually([&] { return server->clientsConnected == 1; }));
  EXPECT_EQ(server->accepted, 1);
  // Both calls wait for their replies, so the count of 2 can be checked without polling.
  connection->Send(Request(*connection, 0, kEcho), true);
  connection->Send(Request(*connection, 0, kEcho), true);
  EXPECT_EQ(server->calls, 2) << "LogCall runs before each request served";
  EXPECT_EQ(server->lost, 0);
  connection.reset();   // a client that lets go is gone for the server too
  EXPECT_TRUE(Eventually([&] { return server->lost == 1 && server->clientsLost == 1; }));
  EXPECT_EQ(client->calls + client->accepted + client->lost, 0) << "the client's connector is not the server's";
}

// Withdraws the server while a call is being served, then checks that the caller gets an empty
// reply, that new connections are refused and that the socket file is gone.
TEST_F(LocalServer, ClosesItsConnectionsWhenUnregisteredAndRemovesItsSocket) {
  // Atomic because the hook sets it on another thread than the one that polls it.
  std::atomic<bool> entered{false};
  server->onBlock = [&] { entered = true; };
  const auto connection = client->Connect(SocketAddress());
  auto blocked = std::async(std::launch::async,
                            [&] { return connection->Send(Request(*connection, 0, kBlock), true) == nullptr; });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // TearDown calls this again, so a second call has to be harmless.
  server->UnregisterServerImpl();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get()) << "the waiting caller got a reply from a withdrawn server";
  // Set only after the caller has returned, so its empty reply cannot be due to this flag.
  server->Root()->released = true;
  EXPECT_THROW(client->Connect(SocketAddress()), ConnectError);
  EXPECT_NE(access((dir.Path() + "/test.socket").c_str(), F_OK), 0) << "the socket file stayed";
}

TEST_F(LocalServer, AnswersOneWayRequestsWithNothing) {
  const auto connection = client->Connect(SocketAddress());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection->Send(Request(*connection, 0, kCount), false), nullptr);
  connection->Send(Request(*connection, 0, kEcho), true);   // served after them or beside them
  // The echo's reply does not prove that the three one-way requests are done, hence the polling.
  // Root() is tested first because it may still be empty.
  EXPECT_TRUE(Eventually([&] { return server->Root() && server->Root()->counted == 3; }));
}

}  // namespace
}  // namespace socket_test

namespace socket_test {
namespace {

// A server learns that a client is gone the moment it is killed, without
// calling it: its peer-gone notice runs, and says who it was.
TEST_P(LostPeer, AKilledClientsNoticeRunsAtOnceAndNamesIt) {
  std::promise<std::shared_ptr<ConnectionHandler>> accepted;
  server_->onReceive = [&](const std::shared_ptr<ConnectionHandler>& connection) { accepted.set_value(connection); };
  const std::string address = RegisterHere();
  Child client(SOCKET_PEER_PATH, {"hold", address, "1"}, ClientEnvironment());
  ASSERT_EQ(client.WaitForLine("holding", 10s), "holding 1");
  const auto connection = accepted.get_future().get();
  const PeerIdentity identity = IdentityOf(connection);
  switch (GetParam()) {
    case Transport::kLocal:
      EXPECT_EQ(identity.transport, "local");
      EXPECT_EQ(identity.pid, client.Pid());
      break;
    case Transport::kTcp:
      EXPECT_EQ(identity.transport, "tcp");
      EXPECT_THAT(identity.address, ::testing::StartsWith("127.0.0.1:"));
      EXPECT_EQ(identity.pid, -1) << "the network does not say which process";
      break;
    case Transport::kTls:
      EXPECT_EQ(identity.transport, "tls");
      EXPECT_THAT(identity.address, ::testing::StartsWith("127.0.0.1:"));
      EXPECT_EQ(identity.certificate, "CN=client,O=Korvel test");
      EXPECT_EQ(identity.fingerprint.size(), 95u) << "32 bytes in hex with colons: " << identity.fingerprint;
      EXPECT_THAT(identity.Describe(), ::testing::HasSubstr("CN=client"));
      break;
  }
  std::promise<void> gone;
  LossWatch watch = WatchLoss(connection, [&] { gone.set_value(); });
  const auto killed = std::chrono::steady_clock::now();
  client.Kill();
  ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready) << "no notice";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
}

INSTANTIATE_TEST_SUITE_P(Transports, LostPeer, ::testing::Values(Transport::kLocal, Transport::kTcp, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

}  // namespace
}  // namespace socket_test
