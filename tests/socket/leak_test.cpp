// A connection that closes at any point, with any number of requests queued
// or in service, gives back everything it held: its descriptors, its
// threads and its memory (LeakSanitizer looks at the server's exit in the
// sanitizer build).
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace socket_test {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The ways a client goes away.
struct WayOfClosing {
  const char* name;
  std::function<void(RawSocket&)> act;   // what it does before it closes
};

std::string SlowRequest(std::uint64_t call, int milliseconds) {
  return test_support::Frame(kRawRequest, call, 0, RequestPayload(0, 0, std::string(1, static_cast<char>(kSleep)) + I32(milliseconds)));
}

bool Welcomed(RawSocket& socket) { return socket.Handshake(kComponent, kModules); }

const WayOfClosing kWays[] = {
    {"BeforeTheHandshake", [](RawSocket&) {}},
    {"InTheMiddleOfTheHello",
     [](RawSocket& socket) { socket.Send(Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)).substr(0, 30)); }},
    {"AfterTheHandshake", [](RawSocket& socket) { Welcomed(socket); }},
    {"WithOneRequestInService",
     [](RawSocket& socket) {
       if (Welcomed(socket)) socket.Send(SlowRequest(1, 20));
     }},
    {"WithTwoRequestsInFlight",
     [](RawSocket& socket) {
       if (Welcomed(socket)) socket.Send(SlowRequest(1, 5) + SlowRequest(2, 5));
     }},
    {"WithManyRequestsQueued",
     [](RawSocket& socket) {
       if (!Welcomed(socket)) return;
       std::string many;
       for (std::uint64_t call = 1; call <= 40; ++call) many += SlowRequest(call, 2);
       socket.Send(many);
     }},
    {"InTheMiddleOfARequest",
     [](RawSocket& socket) {
       if (Welcomed(socket)) socket.Send(SlowRequest(1, 0).substr(0, 30));
     }},
};

class Leaks : public ::testing::TestWithParam<WayOfClosing> {};

TEST_P(Leaks, AClientThatClosesLeavesNothingBehindAtTheServer) {
  TempDir dir;
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address(), "8"});
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const std::string path = dir.Path() + "/test.socket";
  const auto cycle = [&] {
    RawSocket socket = RawSocket::Connect(path);
    ASSERT_TRUE(socket.Connected());
    GetParam().act(socket);
    socket.Close();
  };
  // A few cycles first, so that what stays for good (an idle serving
  // thread, the allocator's caches) is in the baseline.
  for (int i = 0; i < 5; ++i) cycle();
  const auto settled = [&](int descriptors, int threads) {
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (OpenDescriptors(server.Pid()) <= descriptors && ThreadCount(server.Pid()) <= threads) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(settled(1 << 20, 1 << 20));
  std::this_thread::sleep_for(200ms);
  const int descriptors = OpenDescriptors(server.Pid());
  const int threads = ThreadCount(server.Pid());
  for (int i = 0; i < 300; ++i) cycle();
  EXPECT_TRUE(settled(descriptors, threads + 1))
      << "descriptors " << OpenDescriptors(server.Pid()) << " (were " << descriptors << "), threads "
      << ThreadCount(server.Pid()) << " (were " << threads << ")";
  server.CloseInput();
  const Finished finished = server.Wait(30s);
  EXPECT_EQ(finished.exitCode, 0) << finished.Describe();
}

INSTANTIATE_TEST_SUITE_P(WaysOfClosing, Leaks, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace socket_test
