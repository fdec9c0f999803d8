// Call deadlines between processes: a call that waits past its deadline
// fails with DeadlineError, its late reply is dropped, and the connection
// goes on serving; nested calls never outlast the call around them.
#include "test_peer.h"

#include "support/process.h"

#include <vemra/proglibs/conduit/deadline.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Deadlines : public ::testing::TestWithParam<std::chrono::microseconds> {
 protected:
  void SetUp() override {
    SocketSettings settings;
    settings.spinTime = GetParam();
    SetSocketSettings(settings);
    ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
    connection = client->Connect(address);
  }
  void TearDown() override { SetSocketSettings(SocketSettings{}); }

  TempDir dir;
  std::string address = dir.Address();
  Child server{SOCKET_PEER_PATH, {"serve", address}, {"SOCKET_PEER_SPIN_US=" + std::to_string(GetParam().count())}};
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> connection;
};

TEST_P(Deadlines, ACallPastItsDeadlineFailsAndTheConnectionGoesOn) {
  const auto start = Clock::now();
  try {
    const CallDeadline deadline(150ms);
    connection->Send(Request(*connection, 0, kSleep, {1000}), true);
    ADD_FAILURE() << "the call waited past its deadline";
  } catch (const DeadlineError& error) {
    EXPECT_THAT(error.what(), HasSubstr("deadline"));
    const Error& base = error;   // one of the runtime's errors
    (void)base;
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 900ms);
  EXPECT_TRUE(connection->IsConnected());
  // Other calls go on, also while the abandoned one's reply comes late and is dropped.
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "meanwhile"), true)), "meanwhile");
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "after"), true)), "after");
  EXPECT_TRUE(connection->IsConnected()) << "the late reply broke the connection";
}

TEST_P(Deadlines, TheSettingBoundsEveryCallAndAScopeOverridesIt) {
  SocketSettings settings = GetSocketSettings();
  settings.callDeadline = 100ms;
  SetSocketSettings(settings);
  const auto bounded = client->Connect(address);   // settings apply to connections made after them
  EXPECT_THROW(bounded->Send(Request(*bounded, 0, kSleep, {600}), true), DeadlineError);
  {
    const CallDeadline none(0ms);   // no deadline, for this thread's calls in the scope
    EXPECT_NO_THROW(bounded->Send(Request(*bounded, 0, kSleep, {300}), true));
  }
  EXPECT_EQ(ReplyBytes(bounded->Send(Request(*bounded, 0, kEcho, {}, "quick"), true)), "quick");
}

// A callback the caller serves during its call makes a call of its own: that
// one ends by the outer call's deadline too.
TEST_P(Deadlines, ANestedCallEndsByTheDeadlineOfTheCallAroundIt) {
  int object = 0;
  std::shared_ptr<TestStub> stub;
  const auto callback = connection->GetOrCreateStub(&object, "Callback", [&](void* o, int id, std::shared_ptr<ConnectionHandler>) {
    stub = std::make_shared<TestStub>(o, id);
    return stub;
  });
  // kNest(1) on the server calls our callback, which calls the server's kNest(0)... Here the
  // callback instead sleeps at the server: made to wait 2 s inside a 300 ms deadline.
  stub->onNest = [&](int) {
    const CallDeadline longer(5000ms);   // asks for more than the outer call has left
    EXPECT_THROW(connection->Send(Request(*connection, 0, kSleep, {2000}), true), DeadlineError);
  };
  const auto start = Clock::now();
  {
    const CallDeadline deadline(300ms);
    EXPECT_THROW(connection->Send(Request(*connection, 0, kNest, {1, callback->GetObjectId()}), true),
                 DeadlineError);
  }
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "fine"), true)), "fine");
}

INSTANTIATE_TEST_SUITE_P(SpinTimes, Deadlines, ::testing::Values(std::chrono::microseconds(0), std::chrono::microseconds(100)),
                         [](const auto& info) { return info.param.count() == 0 ? "AsleepAtOnce" : "AwakeAWhile"; });

}  // namespace
}  // namespace socket_test
