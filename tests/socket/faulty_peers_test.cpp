// Peers that misbehave, between real processes: a server keeps serving its
// honest clients, and gives back what the faulty ones held, whatever they do.
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string EchoRequest(std::uint64_t call, const std::string& bytes) {
  return Frame(kRawRequest, call, 0, RequestPayload(0, 0, std::string(1, static_cast<char>(kEcho)) + bytes));
}

std::string Hello() { return Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)); }

// A server in a process of its own, with settings for the case at hand.
class FaultyPeers : public ::testing::Test {
 protected:
  void StartServer(const std::string& settings) {
    server = std::make_unique<Child>(SOCKET_PEER_PATH, std::vector<std::string>{"serve", dir.Address()},
                                     std::vector<std::string>{"SOCKET_PEER_SETTINGS=" + settings});
    ASSERT_EQ(server->WaitForLine("ready", 10s), "ready");
  }
  std::string Path() const { return dir.Path() + "/test.socket"; }
  // One call by a well-behaved client in a process of its own; what went
  // wrong, when something did, lands in `failures`.
  bool HonestCallWorks() {
    Child client(SOCKET_PEER_PATH, {"call", dir.Address()});
    const std::string said = client.WaitForLine("", 10s);
    if (said != "ok") failures += "\n  " + (said.empty() ? std::string("nothing within 10 s") : said);
    return said == "ok";
  }
  std::string failures;
  // Waits until the server holds no more descriptors than `most`.
  bool DescriptorsSettle(int most, std::chrono::milliseconds within = 10s) {
    for (const auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (OpenDescriptors(server->Pid()) <= most) return true;
    }
    return false;
  }
  void TearDown() override {
    if (!server) return;
    server->CloseInput();
    const Finished finished = server->Wait(30s);
    EXPECT_EQ(finished.exitCode, 0) << finished.Describe();
  }

  TempDir dir;
  std::unique_ptr<Child> server;
};

// Half-sent hellos, reopened as fast as the server drops them, by the
// honest clients' own user: every honest client still gets through.
TEST_F(FaultyPeers, HalfSentHellosKeepNoHonestClientOut) {
  StartServer("handshakeTimeout=5000 reportBurst=3");   // the default bound on handshakes (64)
  std::atomic<bool> attacking{true};
  std::atomic<int> opened{0};
  std::thread attacker([&] {
    std::list<RawSocket> holding;
    while (attacking) {
      for (auto it = holding.begin(); it != holding.end();) {
        it = it->ClosedByPeer(3ms) ? holding.erase(it) : std::next(it);
      }
      while (holding.size() < 80 && attacking) {
        RawSocket socket = RawSocket::Connect(Path());
        if (!socket.Connected()) break;
        socket.Send(Hello().substr(0, 20));
        holding.push_back(std::move(socket));
        ++opened;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  while (opened < 80) std::this_thread::sleep_for(5ms);
  int honest = 0, tries = 0;
  for (const auto start = Clock::now(); tries < 12 || Clock::now() - start < 1s; ++tries) {
    honest += HonestCallWorks() ? 1 : 0;
  }
  attacking = false;
  attacker.join();
  EXPECT_EQ(honest, tries) << failures;
  EXPECT_GT(opened, 80) << "the server dropped none of the half-sent hellos";
}

// A frame that stops in the middle, or comes a byte at a time, holds its
// connection only for the frame time; the server then gives everything back.
TEST_F(FaultyPeers, StalledFramesAreDroppedWithinTheFrameTime) {
  StartServer("frameTimeout=300 reportBurst=3");
  RawSocket warmup = RawSocket::Connect(Path());
  ASSERT_TRUE(warmup.Handshake(kComponent, kModules));
  warmup.Close();
  ASSERT_TRUE(DescriptorsSettle(1 << 20));
  std::this_thread::sleep_for(200ms);
  const int baseline = OpenDescriptors(server->Pid());

  std::list<RawSocket> stalled;
  for (int i = 0; i < 50; ++i) {
    RawSocket socket = RawSocket::Connect(Path());
    ASSERT_TRUE(socket.Handshake(kComponent, kModules));
    socket.Send(EchoRequest(1, "half").substr(0, 30));
    stalled.push_back(std::move(socket));
  }
  const auto start = Clock::now();
  for (RawSocket& socket : stalled) EXPECT_TRUE(socket.ClosedByPeer(5s));
  EXPECT_LT(Clock::now() - start, 3s);

  RawSocket dribble = RawSocket::Connect(Path());
  ASSERT_TRUE(dribble.Handshake(kComponent, kModules));
  const std::string frame = EchoRequest(1, std::string(100, 'd'));
  bool dropped = false;
  for (std::size_t i = 0; i < frame.size() && !dropped; ++i) {
    dropped = !dribble.Send(frame.substr(i, 1)) || dribble.ClosedByPeer(100ms);
  }
  EXPECT_TRUE(dropped) << "a frame sent a byte at a time was waited for to its end";
  stalled.clear();
  dribble.Close();
  EXPECT_TRUE(DescriptorsSettle(baseline)) << OpenDescriptors(server->Pid()) << " descriptors, were " << baseline;
  EXPECT_TRUE(HonestCallWorks());
}

// Requests whose replies are never read: the server stops reading them once
// the replies waiting are over their bound, drops the peer when it still
// reads nothing, and does not grow on the way.
TEST_F(FaultyPeers, APeerThatReadsNoRepliesIsStoppedThenDroppedWithoutGrowingTheServer) {
  StartServer("replyBacklog=1048576 writeTimeout=1000 reportBurst=3");
  ASSERT_TRUE(HonestCallWorks());
  const long before = ResidentKib(server->Pid());
  RawSocket greedy = RawSocket::Connect(Path());
  ASSERT_TRUE(greedy.Handshake(kComponent, kModules));
  // From here on it reads nothing; its sends fail once the server drops it.
  std::atomic<bool> closed{false};
  std::atomic<long> sent{0};
  std::thread sender([&] {
    const std::string request = EchoRequest(1, std::string(64 * 1024, 'g'));
    while (greedy.Send(request)) ++sent;
    closed = true;
  });
  long peak = before;
  for (const auto start = Clock::now(); !closed && Clock::now() - start < 20s; std::this_thread::sleep_for(50ms)) {
    peak = std::max(peak, ResidentKib(server->Pid()));
  }
  const bool dropped = closed;
  greedy.CloseWriting();   // wakes a send that still waits
  sender.join();
  greedy.Close();
  EXPECT_TRUE(dropped) << "the server kept a peer that reads nothing";
  EXPECT_GT(sent, 16) << "the peer could hardly send";
#if !defined(__SANITIZE_THREAD__)   // whose shadow of every allocation outgrows any such bound
  EXPECT_LT(peak - before, 64 * 1024) << "the server grew by " << (peak - before) << " KiB for one greedy peer";
#endif
  EXPECT_TRUE(HonestCallWorks());
}

// Each user may keep only so many connections; one more is refused with the
// reason, and the slot is free again once one of them closes.
TEST_F(FaultyPeers, ConnectionsOfOneUserAreBounded) {
  StartServer("connectionsPerPeer=4 reportBurst=3");
  std::list<RawSocket> held;
  for (int i = 0; i < 4; ++i) {
    RawSocket socket = RawSocket::Connect(Path());
    ASSERT_TRUE(socket.Handshake(kComponent, kModules));
    held.push_back(std::move(socket));
  }
  RawSocket extra = RawSocket::Connect(Path());
  extra.Send(Hello());
  RawFrame answer;
  ASSERT_EQ(extra.Read(answer, 10s), ReadResult::kFrame);
  EXPECT_EQ(answer.kind, kRawRefusal);
  EXPECT_THAT(answer.payload, HasSubstr("the most one user may have"));
  held.pop_back();
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    RawSocket again = RawSocket::Connect(Path());
    if (again.Handshake(kComponent, kModules)) return;
  }
  ADD_FAILURE() << "the slot of a closed connection was not given back";
}

// A process that has run out of file descriptors still tells a client why it
// cannot take it, and serves again once descriptors are free.
TEST_F(FaultyPeers, AServerOutOfDescriptorsRefusesWithAReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away from the server";
#endif
  StartServer("descriptors=48 reportBurst=3");
  std::list<RawSocket> held;
  std::string refusal;
  for (int i = 0; i < 48 && refusal.empty(); ++i) {
    RawSocket socket = RawSocket::Connect(Path());
    if (!socket.Connected()) continue;
    socket.Send(Hello());
    RawFrame answer;
    if (socket.Read(answer, 10s) != ReadResult::kFrame) {
      refusal = "closed without a word";
    } else if (answer.kind == kRawRefusal) {
      refusal = answer.payload;
    } else {
      held.push_back(std::move(socket));
    }
  }
  EXPECT_THAT(refusal, ::testing::AnyOf(HasSubstr("no file descriptors left"), HasSubstr("cannot take the connection")));
  held.clear();
  bool served = false;
  for (const auto until = Clock::now() + 10s; !served && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    served = HonestCallWorks();
  }
  EXPECT_TRUE(served);
}

// Many junk connections make a few reports, then one line that says how
// many more there were; not one line each.
TEST_F(FaultyPeers, ReportsOfOneKindAreLimited) {
  StartServer("reportBurst=3 reportInterval=500");
  for (int i = 0; i < 20; ++i) {
    RawSocket junk = RawSocket::Connect(Path());
    junk.Send(Frame(kRawHello, 0, 0, "not a hello"));
    EXPECT_TRUE(junk.ClosedByPeer(5s));
  }
  std::this_thread::sleep_for(600ms);
  RawSocket last = RawSocket::Connect(Path());
  last.Send(Frame(kRawHello, 0, 0, "not a hello either"));
  EXPECT_TRUE(last.ClosedByPeer(5s));
  std::this_thread::sleep_for(200ms);
  const std::string log = server->OutputSoFar();
  int magic = 0;
  for (std::size_t at = 0; (at = log.find("wrong magic number", at)) != std::string::npos; ++at) ++magic;
  EXPECT_EQ(magic, 4) << log;
  EXPECT_THAT(log, HasSubstr("17 more reports like the next one"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("/platform/"))) << "a report names a folder of the build";
}

}  // namespace
}  // namespace socket_test
