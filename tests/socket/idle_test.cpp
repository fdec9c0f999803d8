// An idle connection costs no processor time: once the spin time after the
// last frame has passed, neither the server nor the client keeps a thread
// awake, whatever the spin time and however many connections stay open.
#include "test_peer.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::CpuTime;
using test_support::TempDir;

using namespace std::chrono_literals;

class IdleConnections : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(IdleConnections, CostNeitherSideAnyProcessorTime) {
  const auto [connections, spinMicroseconds] = GetParam();
  const std::vector<std::string> environment = {"SOCKET_PEER_SPIN_US=" + std::to_string(spinMicroseconds)};
  TempDir dir;
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address()}, environment);
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  Child client(SOCKET_PEER_PATH, {"idle", dir.Address(), std::to_string(connections)}, environment);
  ASSERT_EQ(client.WaitForLine("idle", 10s), "idle");

  std::this_thread::sleep_for(1s);   // well past any spin after the last frame
  const auto serverBefore = CpuTime(server.Pid());
  const auto clientBefore = CpuTime(client.Pid());
  const auto watched = 2s;
  std::this_thread::sleep_for(watched);
  const auto serverUsed = CpuTime(server.Pid()) - serverBefore;
  const auto clientUsed = CpuTime(client.Pid()) - clientBefore;

  // A few percent of one core at most; a thread kept awake would use all of it.
  const auto most = std::chrono::duration_cast<std::chrono::microseconds>(watched) * 3 / 100;
  EXPECT_LE(serverUsed.count(), most.count()) << "server, " << connections << " idle connection(s)";
  EXPECT_LE(clientUsed.count(), most.count()) << "client, " << connections << " idle connection(s)";
}

// A server that waits for a client's slow callback waits without using the
// processor, whichever of its threads reads the connection meanwhile.
TEST(WaitingCallers, AServerWaitingForASlowCallbackCostsNoProcessorTime) {
  TempDir dir;
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address()});
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(dir.Address());
  int object = 0;
  std::shared_ptr<TestStub> stub;
  const auto callback = connection->GetOrCreateStub(&object, "Callback", [&](void* o, int id, std::shared_ptr<ConnectionHandler>) {
    stub = std::make_shared<TestStub>(o, id);
    return stub;
  });
  std::chrono::microseconds used{};
  stub->onNest = [&](int) {
    std::this_thread::sleep_for(500ms);   // past any spin
    const auto before = CpuTime(server.Pid());
    std::this_thread::sleep_for(1500ms);
    used = CpuTime(server.Pid()) - before;
  };
  EXPECT_EQ(ReplyInt(connection->Send(Request(*connection, 0, kNest, {1, callback->GetObjectId()}), true)), 1);
  EXPECT_LE(used.count(), 45000) << "the server used " << used.count() << " us of processor time in 1.5 s of waiting";
}

INSTANTIATE_TEST_SUITE_P(ConnectionsAndSpinTimes, IdleConnections,
                         ::testing::Combine(::testing::Values(1, 8), ::testing::Values(0, 100, 2000)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Connections_Spin" +
                                  std::to_string(std::get<1>(info.param)) + "us";
                         });

}  // namespace
}  // namespace socket_test
