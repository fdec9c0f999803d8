// An idle connection costs no processor time: once the spin time after the
// last frame has passed, neither the server nor the client keeps a thread
// awake, whatever the spin time and however many connections stay open.
#include "test_peer.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::CpuTime;
using test_support::OpenDescriptors;
using test_support::TempDir;
using test_support::ThreadCount;

using namespace std::chrono_literals;

class IdleConnections : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Both sides' processor time while `connections` connections between them
// carry nothing, well past any spin.
void ExpectNoProcessorTime(int connections, const std::vector<std::string>& environment) {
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

TEST_P(IdleConnections, CostNeitherSideAnyProcessorTime) {
  const auto [connections, spinMicroseconds] = GetParam();
  ExpectNoProcessorTime(connections, {"SOCKET_PEER_SPIN_US=" + std::to_string(spinMicroseconds)});
}

// The threads beyond the one that waits end after a short idle time; the
// one that stays goes on waiting asleep long after its own idle time.
TEST(IdleConnectionsAfterTheIdleTime, CostNeitherSideAnyProcessorTime) {
  ExpectNoProcessorTime(8, {"SOCKET_PEER_SETTINGS=idleThreadTimeout=20"});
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

// An idle connection holds its socket and no thread: the process's one
// kernel watch holds them all, and a thread comes to a connection only when
// it has something to do. Ten thousand of them stay within a descriptor
// each (and a few for the process), under a hundred threads on either
// side; every one still answers, and their close is seen at once.
TEST(ManyIdleConnections, CostOneDescriptorEachAndNoThreadOfTheirOwn) {
  constexpr int kConnections = 10000;
  constexpr rlim_t kDescriptorsNeeded = kConnections + 500;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorsNeeded) {
    GTEST_SKIP() << "the hard limit of open files is " << limit.rlim_max << ", below the " << kDescriptorsNeeded
                 << " that " << kConnections << " connections need";
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kDescriptorsNeeded) {
    limit.rlim_cur = kDescriptorsNeeded;   // the peers inherit it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TempDir dir;
  const std::vector<std::string> environment = {"SOCKET_PEER_SETTINGS=connectionsPerPeer=" +
                                                std::to_string(kConnections + 10)};
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address()}, environment);
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const int serverAlone = OpenDescriptors(server.Pid());
  Child client(SOCKET_PEER_PATH, {"idle", dir.Address(), std::to_string(kConnections)}, environment);
  ASSERT_EQ(client.WaitForLine("idle", 120s), "idle") << client.OutputSoFar();
  std::this_thread::sleep_for(500ms);   // past every spin

  const int serverDescriptors = OpenDescriptors(server.Pid());
  const int clientDescriptors = OpenDescriptors(client.Pid());
  const int serverThreads = ThreadCount(server.Pid());
  const int clientThreads = ThreadCount(client.Pid());
  EXPECT_LT(serverDescriptors, kConnections + 100) << "the server had " << serverAlone << " descriptors alone";
  EXPECT_LT(clientDescriptors, kConnections + 100);
  EXPECT_LT(serverThreads, 100);
  EXPECT_LT(clientThreads, 100);

  client.WriteInput("call\n");
  EXPECT_EQ(client.WaitForLine("answered", 120s), "answered " + std::to_string(kConnections));
  EXPECT_LT(ThreadCount(server.Pid()), 100) << "after a call on every connection";

  // The client goes, and the server lets go of every connection at once.
  client.CloseInput();
  EXPECT_EQ(client.Wait(60s).exitCode, 0);
  // What stays besides: the process's few event sets, two descriptors each.
  const int mostLeft = serverAlone + 2 * 16 + 8;
  int left = OpenDescriptors(server.Pid());
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       left > mostLeft && std::chrono::steady_clock::now() < until; left = OpenDescriptors(server.Pid())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(left, mostLeft) << "the server still holds descriptors of closed connections";
  // The loss hooks of ten thousand connections at once run on threads of
  // their own while they last; those go once they are done.
  const int threadsAtClose = ThreadCount(server.Pid());
  int threadsAfter = threadsAtClose;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       threadsAfter >= 100 && std::chrono::steady_clock::now() < until; threadsAfter = ThreadCount(server.Pid())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(threadsAfter, 100) << "threads stayed after the connections were gone";
  std::cout << "10000 idle connections: server " << serverDescriptors << " descriptors (" << serverAlone
            << " alone), " << serverThreads << " threads; client " << clientDescriptors << " descriptors, "
            << clientThreads << " threads; the server had " << threadsAtClose
            << " threads as their close was done\n";
}

INSTANTIATE_TEST_SUITE_P(ConnectionsAndSpinTimes, IdleConnections,
                         ::testing::Combine(::testing::Values(1, 8), ::testing::Values(0, 100, 2000)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Connections_Spin" +
                                  std::to_string(std::get<1>(info.param)) + "us";
                         });

}  // namespace
}  // namespace socket_test
