// Peers over the network that stop answering without closing: a process
// stopped with SIGSTOP keeps its sockets open, so the kernel says nothing,
// as when the peer's host is switched off or the network is cut. Each side
// notices within SocketSettings::liveness; an idle peer that answers its
// pings stays connected however long nothing flows.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using test_support::Child;
using test_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLiveness = 1000ms;
// What the bound may be late by on a shared, busy machine.
constexpr auto kMargin = 2000ms;

class Liveness : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    SocketSettings settings;
    settings.liveness = kLiveness;
    SetSocketSettings(settings);
    SetTlsSettings(TlsSettingsOf(GetParam() == Transport::kTls ? "client" : ""));
  }
  void TearDown() override {
    if (server_) server_->UnregisterServerImpl();
    SetSocketSettings(SocketSettings{});
    SetTlsSettings(TlsSettings{});
  }

  test_support::Environment PeerEnvironment(const std::string& certificate) const {
    test_support::Environment environment =
        GetParam() == Transport::kTls ? TlsEnvironment(certificate) : test_support::Environment{};
    environment.push_back("SOCKET_PEER_SETTINGS=liveness=" + std::to_string(kLiveness.count()));
    return environment;
  }

  // A server in this process; the address its clients dial.
  std::string RegisterHere() {
    if (GetParam() == Transport::kTls) SetTlsSettings(TlsSettingsOf("server"));
    server_->Register(ListenAddress(GetParam(), dir));
    const std::string listening = ListeningAddresses(kComponent).at(0);
    return GetParam() == Transport::kTls ? "tls:localhost:" + PortOf(listening) : listening;
  }

  TempDir dir;
  std::shared_ptr<TestConnector> server_ = std::make_shared<TestConnector>();
};

TEST_P(Liveness, AServerThatStopsAnsweringIsNoticedAndEveryBlockedCallReturns) {
  Child server(SOCKET_PEER_PATH, {"serve", ListenAddress(GetParam(), dir)}, PeerEnvironment("server"));
  const std::string address = DialledAddress(GetParam(), server);
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const auto client = std::make_shared<TestConnector>();
  const auto connection = client->Connect(address);
  lumo::testing::Capture capture;

  constexpr int kCallers = 3;
  std::vector<std::future<Clock::time_point>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      EXPECT_EQ(connection->Send(Request(*connection, 0, kBlock), true), nullptr) << "a reply from a stopped server";
      return Clock::now();
    }));
  }
  for (int i = 0; i < kCallers; ++i) ASSERT_EQ(server.WaitForLine("blocked", 10s), "blocked");
  const Clock::time_point stopped = Clock::now();
  server.Signal(SIGSTOP);
  Clock::duration slowest{};
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kLiveness + kMargin + 5s), std::future_status::ready) << "a blocked call never returned";
    slowest = std::max(slowest, call.get() - stopped);
  }
  std::printf("[ figure ] %s: a stopped server noticed after %.0f ms (liveness %lld ms)\n",
              TransportName(GetParam()).c_str(), std::chrono::duration<double, std::milli>(slowest).count(),
              static_cast<long long>(kLiveness.count()));
  EXPECT_LT(slowest, kLiveness + kMargin);
  EXPECT_FALSE(connection->IsConnected());
  // The report follows the wake-up of the callers, from the watching thread.
  bool reported = false;
  for (const auto until = Clock::now() + 5s; !reported && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    for (const lumo::Report& report : capture.reports()) {
      reported = reported || report.text.find("although it was pinged (the bound is 1000 ms)") != std::string::npos;
    }
  }
  EXPECT_TRUE(reported) << "the loss was not reported with its reason";
  // Its serving threads still wait in the calls (for a minute): it is ended, not asked to.
  server.Kill();
}

TEST_P(Liveness, AClientThatStopsAnsweringIsDroppedWithItsObjectsAndItsNoticeRuns) {
  std::promise<std::shared_ptr<ConnectionHandler>> accepted;
  server_->onReceive = [&](const std::shared_ptr<ConnectionHandler>& connection) { accepted.set_value(connection); };
  const std::string address = RegisterHere();
  Child holder(SOCKET_PEER_PATH, {"hold", address, "5"}, PeerEnvironment("client"));
  ASSERT_EQ(holder.WaitForLine("holding", 10s), "holding 5");
  EXPECT_EQ(Held::Live().load(), 5);
  const auto connection = accepted.get_future().get();
  std::promise<Clock::time_point> gone;
  LossWatch watch = WatchLoss(connection, [&] { gone.set_value(Clock::now()); });

  const Clock::time_point stopped = Clock::now();
  holder.Signal(SIGSTOP);
  auto notice = gone.get_future();
  ASSERT_EQ(notice.wait_for(kLiveness + kMargin + 5s), std::future_status::ready) << "no peer-gone notice";
  const auto after = notice.get() - stopped;
  std::printf("[ figure ] %s: a stopped client dropped after %.0f ms (liveness %lld ms)\n",
              TransportName(GetParam()).c_str(), std::chrono::duration<double, std::milli>(after).count(),
              static_cast<long long>(kLiveness.count()));
  EXPECT_LT(after, kLiveness + kMargin);
  EXPECT_EQ(Held::Live().load(), 0) << "the server kept the objects of a client that is gone";
  EXPECT_EQ(server_->lost, 1);
  holder.Signal(SIGCONT);
}

TEST_P(Liveness, AnIdleConnectionWhosePeerAnswersStaysUp) {
  const std::string address = RegisterHere();
  Child client(SOCKET_PEER_PATH, {"idle", address, "2"}, PeerEnvironment("client"));
  ASSERT_EQ(client.WaitForLine("idle", 10s), "idle");
  // Several bounds without a single call: only pings and pongs flow.
  std::this_thread::sleep_for(kLiveness * 4);
  EXPECT_EQ(server_->lost, 0) << "an idle peer that answers its pings was dropped";
  EXPECT_EQ(server_->accepted, 2);
  client.CloseInput();
  EXPECT_EQ(client.Wait(10s).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Liveness, ::testing::Values(Transport::kTcp, Transport::kTls),
                         [](const auto& info) { return TransportName(info.param); });

}  // namespace
}  // namespace socket_test
