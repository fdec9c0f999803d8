// The transport's settings at work: the frame limit, the bound on serving
// threads, idle threads that end.
#include "test_peer.h"

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;
using test_support::ThreadCount;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Settings : public ::testing::Test {
 protected:
  // The settings come first, so that they are in force when the server registers and when the
  // client connects.
  void Start(const SocketSettings& settings) {
    SetSocketSettings(settings);
    server->Register(dir.Address());
    connection = client->Connect("unix:" + dir.Path() + "/./test.socket");
  }
  void TearDown() override {
    // Lets a kBlock call that is still waiting return now instead of after up to 60 s. Root() is
    // null if no root stub was made.
    if (server->Root()) server->Root()->released = true;
    server->UnregisterServerImpl();
    SetSocketSettings(SocketSettings{});
  }

  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> connection;
};

TEST_F(Settings, RefusesToSendAMessageOverTheFrameLimit) {
  SocketSettings settings;
  settings.frameLimit = 8192;
  Start(settings);
  // Request puts 6 bytes before the text: 8006 bytes stay below the limit of 8192, while the 9006
  // of the next call exceed it.
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, std::string(8000, 'x')), true)).size(),
            8000u);
  EXPECT_THROW(connection->Send(Request(*connection, 0, kEcho, {}, std::string(9000, 'x')), true), StreamError);
  // The message that was refused must not cost the connection.
  EXPECT_TRUE(connection->IsConnected());
}

// In another process: in this one a caller may serve its own request itself.
TEST(ServingThreads, AnswerBusyPastTheirBound) {
  TempDir dir;
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address(), "2"});
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(dir.Address());
  std::vector<std::future<bool>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::async(std::launch::async,
                                 [&] { return connection->Send(Request(*connection, 0, kBlock), true) != nullptr; }));
  }
  for (int i = 0; i < 2; ++i) ASSERT_EQ(server.WaitForLine("blocked", 10s), "blocked");
  for (int i = 0; i < 2; ++i) {
    try {
      connection->Send(Request(*connection, 0, kEcho), true);
      ADD_FAILURE() << "a third request was served beside two";
    } catch (const RemoteError& error) {
      EXPECT_THAT(error.what(), HasSubstr("busy"));
    }
  }
  server.Kill();
  for (auto& call : blocked) ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
}

TEST_F(Settings, EndsIdleServingThreads) {
  SocketSettings settings;
  settings.idleThreadTimeout = 50ms;
  Start(settings);
  // Both ends are up (the server's may start a moment after the client's connect returns).
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "up"), true)), "up");
  const int before = ThreadCount(getpid());
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { connection->Send(Request(*connection, 0, kSleep, {200}), true); }));
  }
  for (auto& call : calls) ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  calls.clear();
  int now = ThreadCount(getpid());
  for (const auto until = std::chrono::steady_clock::now() + 10s; now > before && std::chrono::steady_clock::now() < until;
       now = ThreadCount(getpid())) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(now, before) << "serving threads stayed after they went idle";
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "read"), true)), "read")
      << "no thread is left to read";
}

// Idle threads wait in several ways (asleep, awake for a while, reading);
// every one of them has to learn of the loss, not only the first.
TEST_F(Settings, EveryServingThreadEndsWhenThePeerCloses) {
  SocketSettings settings;
  settings.idleThreadTimeout = 60s;   // only the loss can end them within the test
  SetSocketSettings(settings);
  server->Register(dir.Address());
  const int before = ThreadCount(getpid());
  connection = client->Connect("unix:" + dir.Path() + "/./test.socket");   // over the socket, not in process
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { connection->Send(Request(*connection, 0, kSleep, {100}), true); }));
  }
  for (auto& call : calls) ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  calls.clear();
  ASSERT_GT(ThreadCount(getpid()), before + 2) << "the calls did not run on serving threads of their own";
  connection.reset();   // the client's end goes, and with it the connection
  int now = ThreadCount(getpid());
  for (const auto until = std::chrono::steady_clock::now() + 10s; now > before && std::chrono::steady_clock::now() < until;
       now = ThreadCount(getpid())) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(now, before) << "serving threads of the closed connection are still there";
}

// A listening socket that never accepts, or accepts and never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::strncpy(target.sun_path, path.c_str(), sizeof target.sun_path - 1);
    bind(fd_, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // The smallest backlog, so that a few connects that are never accepted fill it.
    listen(fd_, 0);
  }
  ~SilentServer() {
    for (const int fd : accepted_) close(fd);
    close(fd_);
  }
  // Blocks until a client connects. The descriptor stays open until the destructor, so the client
  // meets silence and not a closed connection.
  void AcceptOne() { accepted_.push_back(accept(fd_, nullptr, nullptr)); }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
};

TEST(HandshakeTime, BoundsAConnectToAServerThatSaysNothing) {
  TempDir dir;
  SocketSettings settings;
  settings.handshakeTimeout = 200ms;
  SetSocketSettings(settings);
  SilentServer silent(dir.Path() + "/test.socket");
  const auto client = std::make_shared<TestConnector>();
  // Connect waits for the handshake, so it runs on another thread while this one accepts.
  auto mute = std::async(std::launch::async, [&] { client->Connect(dir.Address()); });
  silent.AcceptOne();
  ASSERT_EQ(mute.wait_for(10s), std::future_status::ready) << "a connect waited for a server that says nothing";
  // get() throws again, on this thread, what Connect threw on its own.
  EXPECT_THROW(mute.get(), ConnectError);
  // With its backlog full, a server that does not accept holds up no connect either.
  std::vector<std::future<void>> queued;
  // Nobody accepts these four. Those that do not fit the backlog wait in the connect itself, the
  // others for an answer, and both waits have to end.
  for (int i = 0; i < 4; ++i) queued.push_back(std::async(std::launch::async, [&] { client->Connect(dir.Address()); }));
  for (auto& connect : queued) {
    ASSERT_EQ(connect.wait_for(10s), std::future_status::ready) << "a connect waited for a server that accepts nobody";
    EXPECT_THROW(connect.get(), ConnectError);
  }
  // There is no fixture whose TearDown would reset the settings of the process.
  SetSocketSettings(SocketSettings{});
}

}  // namespace
}  // namespace socket_test
