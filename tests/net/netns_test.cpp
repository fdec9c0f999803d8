// The network-namespace pair at work: a TCP connection across its link, cut
// and restored; and what a pair leaves behind (nothing).
#include "netns.h"

#include "socket/address_text.h"
#include "socket/net_address.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace net_test {
namespace {

using namespace vemra::proglibs::conduit;
using namespace vemra::proglibs::conduit::detail;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

SocketAddress Parse(const std::string& text) {
  SocketAddress address;
  std::string why;
  if (!ParseAddressText(text, address, why)) throw std::runtime_error(why);
  return address;
}

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = NetnsPair::Unavailable();
    if (!missing.empty()) GTEST_SKIP() << "no network namespaces: " << missing;
    // The link carries plain TCP between the two "hosts".
    SocketSettings settings = GetSocketSettings();
    settings.allowUnencryptedNetwork = true;
    SetSocketSettings(settings);
  }
  void TearDown() override { SetSocketSettings(SocketSettings{}); }
};

// Sends "ping" and waits for the echo until `timeout`.
bool Ping(int fd, std::chrono::milliseconds timeout) {
  if (send(fd, "ping", 4, MSG_NOSIGNAL) != 4) return false;
  std::string got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < 4) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4];
    const ssize_t n = recv(fd, buffer, 4 - got.size(), 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got == "ping";
}

// Echoes whatever its clients send, on a thread, until it is destroyed.
class EchoServer {
 public:
  explicit EchoServer(TcpListener listener) : listener_(std::move(listener)), thread_([this] { Loop(); }) {}
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t Port() const { return listener_.port; }

 private:
  void Loop() {
    std::vector<UniqueFd> clients;
    while (!stop_) {
      std::vector<pollfd> waits{{listener_.socket.Get(), POLLIN, 0}};
      for (const UniqueFd& client : clients) waits.push_back({client.Get(), POLLIN, 0});
      if (poll(waits.data(), waits.size(), 20) <= 0) continue;
      if (waits[0].revents & POLLIN) {
        const int fd = accept4(listener_.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) clients.emplace_back(fd);
      }
      for (std::size_t i = 1; i < waits.size(); ++i) {
        if (!(waits[i].revents & POLLIN)) continue;
        char buffer[256];
        const ssize_t n = recv(waits[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) send(waits[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Namespaces, ATcpConnectionAcrossFailsWhileTheLinkIsCutAndWorksAgainAfter) {
  NetnsPair pair;
  TcpListener listener;
  pair.Within(NetnsPair::kA, [&] { listener = ListenTcp(Parse("tcp:" + pair.AddressOf(NetnsPair::kA) + ":0"),
                                                        Clock::now() + 5s); });
  const EchoServer server(std::move(listener));
  const SocketAddress address = Parse("tcp:" + pair.AddressOf(NetnsPair::kA) + ":" + std::to_string(server.Port()));
  const auto connect = [&](std::chrono::milliseconds limit) {
    UniqueFd client;
    pair.Within(NetnsPair::kB, [&] { client = ConnectTcp(address, Clock::now() + limit); });
    return client;
  };

  // The address of side A exists only in the namespaces: not here.
  EXPECT_THAT(RunCommand({"ip", "-o", "addr"}, 10s).output, Not(HasSubstr(pair.AddressOf(NetnsPair::kA) + "/")));
  EXPECT_EQ(pair.Run(NetnsPair::kB, {"ip", "-o", "addr", "show", "to", pair.AddressOf(NetnsPair::kB)}).status, 0);

  UniqueFd client = connect(5s);
  ASSERT_TRUE(Ping(client.Get(), 5s)) << "no echo across the link";

  pair.Cut();
  const auto start = Clock::now();
  EXPECT_FALSE(Ping(client.Get(), 500ms)) << "an echo came across a cut link";
  EXPECT_THROW(connect(500ms), ConnectError) << "a new connection got across a cut link";
  EXPECT_LT(Clock::now() - start, 5s) << "the failures took longer than their bounds";

  pair.Restore();
  const UniqueFd again = connect(5s);
  EXPECT_TRUE(Ping(again.Get(), 5s)) << "no echo after the link was restored";
  // The first connection's unanswered ping is sent again by TCP; its echo
  // and the next one come through.
  EXPECT_TRUE(Ping(client.Get(), 20s)) << "the first connection did not recover";
}

TEST_F(Namespaces, APairLeavesNothingBehindAndClearsWhatACrashedRunLeft) {
  // A pair that a test process left when it died: its pid is gone.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = "korvel-net-" + std::to_string(dead) + "-a";
  ASSERT_EQ(RunCommand({"ip", "netns", "add", stale}, 10s).status, 0);
  std::string a, b;
  {
    NetnsPair pair;
    a = pair.Name(NetnsPair::kA);
    b = pair.Name(NetnsPair::kB);
    const std::string names = RunCommand({"ip", "netns", "list"}, 10s).output;
    EXPECT_THAT(names, HasSubstr(a));
    EXPECT_THAT(names, Not(HasSubstr(stale))) << "the stale namespace was kept";
    pair.Cut();   // left cut on purpose: removal does not depend on it
  }
  const std::string after = RunCommand({"ip", "netns", "list"}, 10s).output;
  EXPECT_THAT(after, Not(HasSubstr(a)));
  EXPECT_THAT(after, Not(HasSubstr(b)));
  RunCommand({"ip", "netns", "delete", stale}, 10s);   // in case the pair did not
}

}  // namespace
}  // namespace net_test
