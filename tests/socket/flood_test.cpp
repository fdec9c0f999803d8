// Two peers that flood each other past the bound on serving threads keep
// going. The requests beyond the bound get busy replies from the thread that
// reads the connection; if that thread waited for the peer to read those
// replies while the peer's reader waited for it in the same way, neither
// would ever read again.
#include "test_peer.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace socket_test {
namespace {

using test_support::Child;
using test_support::TempDir;

using namespace std::chrono_literals;

TEST(Flood, PeersThatFloodEachOtherPastTheBoundBothKeepReading) {
  TempDir dir;
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address(), "1"});   // one serving thread: nearly every request is busy
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  SocketSettings settings;
  settings.servingThreads = 1;
  SetSocketSettings(settings);
  const auto connector = std::make_shared<TestConnector>();
  const auto connection = connector->Connect(dir.Address());
  int object = 0;
  const auto callback = connection->GetOrCreateStub(&object, "Flood", [](void* o, int id, std::shared_ptr<ConnectionHandler>) {
    return std::make_shared<TestStub>(o, id);
  });

  constexpr int kThreads = 8, kCalls = 40, kBytes = 256 * 1024;   // far more than the sockets' buffers hold
  auto back = std::async(std::launch::async, [&] {
    for (;;) {
      try {
        return ReplyInt(connection->Send(
            Request(*connection, 0, kFlood, {kThreads, kCalls, kBytes, callback->GetObjectId()}), true));
      } catch (const RemoteError&) {
        // busy itself: asked again
      }
    }
  });
  auto forth = std::async(std::launch::async, [&] { return Flood(*connection, 0, kThreads, kCalls, kBytes); });

  const auto bound = std::chrono::steady_clock::now() + 60s;
  const bool done = back.wait_until(bound) == std::future_status::ready &&
                    forth.wait_until(bound) == std::future_status::ready;
  if (!done) {
    server.Kill();   // the calls return empty, and the futures can end
    FAIL() << "the two peers stopped reading each other";
  }
  EXPECT_EQ(forth.get(), kThreads * kCalls);
  EXPECT_EQ(back.get(), kThreads * kCalls);
  SetSocketSettings(SocketSettings{});
}

}  // namespace
}  // namespace socket_test
