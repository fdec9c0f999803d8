// Calls between processes: replies, errors, callbacks both ways, many
// threads; over a local socket, and on loopback over tcp: and tls:.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A server in another process and one connection to it, over the
// transport of the test's parameter; both sides with its spin time (zero:
// idle threads sleep at once).
class RemoteServer : public ::testing::TestWithParam<std::tuple<Transport, std::chrono::microseconds>> {
 protected:
  static Transport TransportOfTest() { return std::get<0>(GetParam()); }
  static std::chrono::microseconds Spin() { return std::get<1>(GetParam()); }
  static test_support::Environment Environment() {
    test_support::Environment environment = ServerEnvironment(TransportOfTest());
    environment.push_back("SOCKET_PEER_SPIN_US=" + std::to_string(Spin().count()));
    return environment;
  }

  void SetUp() override {
    SocketSettings settings;
    settings.spinTime = Spin();
    SetSocketSettings(settings);
    SetTlsSettings(TlsSettingsOf("client"));
    address = DialledAddress(TransportOfTest(), server);
    ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
    connection = client->Connect(address);
  }
  void TearDown() override {
    SetSocketSettings(SocketSettings{});
    SetTlsSettings(TlsSettings{});
  }

  // An object of this process the server can call (kNest), made known on the connection.
  int OfferCallback(std::shared_ptr<TestStub>& stub) {
    // The factory fills the caller's stub through a reference, so the caller can set onNest
    // afterwards. The returned id is what the server needs to call back.
    const auto made = connection->GetOrCreateStub(&callbackObject, "Callback",
                                                  [&](void* object, int id, std::shared_ptr<ConnectionHandler>) {
                                                    stub = std::make_shared<TestStub>(object, id);
                                                    return stub;
                                                  });
    return made->GetObjectId();
  }

  TempDir dir;
  Child server{SOCKET_PEER_PATH, {"serve", ListenAddress(TransportOfTest(), dir)}, Environment()};
  std::string address;
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> connection;
  int callbackObject = 0;
};

TEST_P(RemoteServer, AnswersACallWithTheServersReply) {
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->IsServer());
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(connection->GetModuleId("other"), 1) << "the module numbering is the client's list";
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "hello"), true)), "hello");
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho), true)), "") << "an empty reply";
}

TEST_P(RemoteServer, ReportsAFailedRequestAsRemoteErrorAndKeepsServing) {
  const struct {
    int objectId;
    Method method;
    const char* reason;
  } cases[] = {{0, kFail, "asked to fail"}, {999, kEcho, "no object with id 999"}};
  // The first case fails in the method that was called, the second names an object that does not
  // exist. Both have to come back as an exception from Send, so reaching ADD_FAILURE means that
  // the error was lost.
  for (const auto& c : cases) {
    try {
      connection->Send(Request(*connection, c.objectId, c.method), true);
      ADD_FAILURE() << "no error for " << c.reason;
    } catch (const RemoteError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "still"), true)), "still");
}

TEST_P(RemoteServer, CarriesMessagesLargerThanTheReadBuffer) {
  // 307207 bytes, an odd size that does not end on a round block boundary.
  std::string large(300 * 1024 + 7, '\0');
  // The pattern starts 7, 38, 69 and repeats only after 256 bytes, so a piece that is lost,
  // doubled or shifted changes the text unless it is a multiple of 256 long.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + 7);
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, large), true)), large);
}

TEST_P(RemoteServer, NestsCallbacksBothWaysOnTheCallingThread) {
  std::shared_ptr<TestStub> callback;
  const int callbackId = OfferCallback(callback);
  for (const int depth : {1, 2, 8, 17}) {
    std::set<std::thread::id> threads;
    // Starts at depth so that a callback that never runs is noticed: from 2 upwards, depth itself
    // is neither of the values expected below.
    int deepest = depth;
    callback->onNest = [&](int level) {
      threads.insert(std::this_thread::get_id());
      deepest = std::min(deepest, level);
    };
    EXPECT_EQ(ReplyInt(connection->Send(Request(*connection, 0, kNest, {depth, callbackId}), true)), depth);
    if (depth > 1) {
      // The expected value fits a level that falls by one with each hop between the processes:
      // from 8 this one sees 7, 5, 3 and 1, from 17 the even levels from 16 down to 0.
      EXPECT_EQ(deepest, depth % 2 == 0 ? 1 : 0) << "the innermost callback did not reach this process";
      // The thread blocked in Send serves the callbacks of its own call.
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

TEST_P(RemoteServer, GivesEveryOneOfSixteenThreadsItsOwnReplies) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 200;
  std::vector<std::future<int>> done;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    done.push_back(std::async(std::launch::async, [this, t] {
      int wrong = 0;
      for (int i = 0; i < kCalls; ++i) {
        // Mostly small messages, now and then one larger than the read buffer.
        std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":";
        // Calls 49, 99, 149 and 199 send 100 KiB, the others their prefix and up to 299 fill
        // letters. Thread 3 at call 10 sends "3:10:" and 73 times 'd', 78 bytes. The prefix
        // differs for each thread and call, so a reply that went astray cannot match.
        payload.resize(i % 50 == 49 ? 100 * 1024 : payload.size() + (i * 7 + t) % 300, static_cast<char>('a' + t));
        if (ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, payload), true)) != payload) ++wrong;
      }
      return wrong;
    }));
  }
  for (auto& thread : done) {
    ASSERT_EQ(thread.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(thread.get(), 0) << "a reply reached another caller";
  }
}

TEST_P(RemoteServer, NestsCallbacksOfManyThreadsAtOnce) {
  std::shared_ptr<TestStub> callback;
  const int callbackId = OfferCallback(callback);
  std::mutex mutex;
  std::set<std::thread::id> callers, servers;
  callback->onNest = [&](int) {
    // Callbacks of several callers may run at the same time, so the set needs the lock.
    std::lock_guard<std::mutex> lock(mutex);
    servers.insert(std::this_thread::get_id());
  };
  std::vector<std::future<int>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(std::async(std::launch::async, [&] {
      {
        // The inner block releases the mutex before the calls start. onNest takes the same mutex,
        // on this very thread if all goes well, and would block forever if it were still held.
        std::lock_guard<std::mutex> lock(mutex);
        callers.insert(std::this_thread::get_id());
      }
      int sum = 0;
      for (int i = 0; i < 20; ++i) sum += ReplyInt(connection->Send(Request(*connection, 0, kNest, {8, callbackId}), true));
      return sum;
    }));
  }
  for (auto& thread : done) {
    ASSERT_EQ(thread.wait_for(60s), std::future_status::ready);
    // Each of the 20 nested calls returns its depth of 8, so a thread adds up to 160.
    EXPECT_EQ(thread.get(), 20 * 8);
  }
  // Equality says two things: no other thread ran a callback, and each caller ran at least one.
  // The sets are read without the lock because the callers have finished by now.
  EXPECT_EQ(servers, callers) << "callbacks ran on threads other than their callers'";
}

TEST_P(RemoteServer, ServesOtherCallersWhileOneCallIsSlow) {
  // The server sleeps for 3000 ms, and the quick calls below use the same connection. They have to
  // finish within that time, or the check for a timeout fails.
  auto slow = std::async(std::launch::async,
                         [this] { return connection->Send(Request(*connection, 0, kSleep, {3000}), true) != nullptr; });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "quick"), true)), "quick");
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the quick calls waited for the slow one";
  ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(slow.get());
}

INSTANTIATE_TEST_SUITE_P(TransportsAndSpinTimes, RemoteServer,
                         ::testing::Combine(::testing::Values(Transport::kLocal, Transport::kTcp, Transport::kTls),
                                            ::testing::Values(0us, 100us)),
                         [](const auto& info) {
                           return TransportName(std::get<0>(info.param)) + "_" +
                                  (std::get<1>(info.param).count() == 0 ? "AsleepAtOnce" : "AwakeAWhile");
                         });

}  // namespace
}  // namespace socket_test
