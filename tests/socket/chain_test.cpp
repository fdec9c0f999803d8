// A call chain is honoured only on the connection where its call waits: a
// request that carries the chain of a call waiting on another connection is
// served like any other, so no peer can reach (and hold up) a thread that
// waits for someone else.
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace socket_test {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Chains, ARequestInTheChainOfACallWaitingElsewhereDoesNotHoldThatCall) {
  TempDir dir;
  // This process serves at X (B will call it) and calls out to Y, a server by hand that shows the chain.
  const auto here = std::make_shared<TestConnector>();
  here->Register(dir.Address("x.socket"));
  RawListener fake(dir.Path() + "/y.socket");
  std::promise<std::uint64_t> chainSeen;
  std::promise<void> intruderSent;
  std::thread fakeServer([&] {
    RawSocket peer = fake.Accept(10s);
    RawFrame hello, first, second;
    if (peer.Read(hello, 10s) != ReadResult::kFrame) return;
    peer.Send(Frame(kRawWelcome, 0, 0, WelcomePayload(kModules, kChecksum)));
    // Two calls: one caller reads the connection, the other waits for it
    // (a thread that waits, not one that reads, is what a chain could reach).
    if (peer.Read(first, 10s) != ReadResult::kFrame || peer.Read(second, 10s) != ReadResult::kFrame) return;
    chainSeen.set_value(second.chain);
    intruderSent.get_future().wait_for(10s);
    std::this_thread::sleep_for(100ms);   // B's request has arrived at X by now
    peer.Send(Frame(kRawReply, first.callId, 0, "") + Frame(kRawReply, second.callId, 0, ""));
    RawFrame ignored;
    peer.Read(ignored, 5s);   // until this process lets go of the connection
  });
  const auto toFake = here->Connect(dir.Address("y.socket"));
  const auto timed = [&] {
    const auto start = Clock::now();
    toFake->Send(Request(*toFake, 0, kEcho), true);
    return Clock::now() - start;
  };
  auto reader = std::async(std::launch::async, timed);
  std::this_thread::sleep_for(50ms);
  auto waiter = std::async(std::launch::async, timed);
  auto seen = chainSeen.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  const std::uint64_t chain = seen.get();

  // B, another process on another connection, sends a slow request in the waiting call's chain.
  Child intruder(SOCKET_PEER_PATH, {"intrude", dir.Path() + "/x.socket", std::to_string(chain), "2000"});
  ASSERT_EQ(intruder.WaitForLine("sent", 10s), "sent");
  std::this_thread::sleep_for(50ms);
  intruderSent.set_value();

  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_LT(reader.get(), 1500ms);
  EXPECT_LT(waiter.get(), 1500ms) << "the waiting call served the other connection's request";
  EXPECT_EQ(intruder.WaitForLine("", 10s), "answered") << "the request in the chain was not served at all";
  toFake->Close();
  fakeServer.join();
  here->UnregisterServerImpl();
}

}  // namespace
}  // namespace socket_test
