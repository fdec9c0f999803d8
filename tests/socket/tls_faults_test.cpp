// Certificate and handshake faults at a server over the network, between
// processes on loopback: each is refused with its reason on both sides, and
// the server serves nothing to the faulty client (no connection, no call).
//
// The server runs in this process (its TLS settings are this process's);
// each client is a socket_peer process with TLS files of its own, or raw
// bytes sent from here.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using test_support::Child;
using test_support::Environment;
using test_support::RawSocket;
using test_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeTime = 700ms;

// A TCP connection from here to 127.0.0.1:`port`, as a raw socket.
RawSocket ConnectRaw(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return RawSocket();
  }
  return RawSocket(fd);
}

class TlsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketSettings settings;
    settings.handshakeTimeout = kHandshakeTime;
    settings.reportBurst = 1000;   // every case's report is looked for
    SetSocketSettings(settings);
  }
  void TearDown() override {
    Unregister();
    SetSocketSettings(SocketSettings{});
    SetTlsSettings(TlsSettings{});
  }

  // Registers the server at `address` with `tls` as its TLS settings;
  // returns the port it got.
  std::string Register(const std::string& address, const TlsSettings& tls) {
    Unregister();
    SetTlsSettings(tls);
    server = std::make_shared<TestConnector>();
    server->Register(address);
    return PortOf(ListeningAddresses(kComponent).at(0));
  }
  void Unregister() {
    if (server) server->UnregisterServerImpl();
    server.reset();
  }

  // One call by a socket_peer client at `address`; what it said.
  static std::string ClientSays(const std::string& address, Environment environment) {
    environment.push_back("SOCKET_PEER_SETTINGS=handshakeTimeout=" + std::to_string(kHandshakeTime.count()));
    Child client(SOCKET_PEER_PATH, {"call", address}, environment);
    const std::string said = client.WaitForLine("", 15s);
    return said.empty() ? "nothing: " + client.OutputSoFar() : said;
  }

  // A report of the transport that says `reason`, within a few seconds.
  ::testing::AssertionResult ServerSaid(const std::string& reason) {
    for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      for (const lumo::Report& report : capture.reports()) {
        if (report.component == "CONDUIT" && report.text.find(reason) != std::string::npos) {
          return ::testing::AssertionSuccess();
        }
      }
    }
    std::string all;
    for (const lumo::Report& report : capture.reports()) all += "\n  " + report.text;
    return ::testing::AssertionFailure() << "no report saying \"" << reason << "\"; reports:" << all;
  }

  // Nothing was served: no connection reached the server's hooks, no call its objects.
  void ExpectNothingServed() {
    ASSERT_TRUE(server);
    EXPECT_EQ(server->accepted, 0) << "the faulty client got a connection";
    EXPECT_EQ(server->calls, 0) << "the faulty client's call was served";
  }

  TempDir dir;
  lumo::testing::Capture capture;
  std::shared_ptr<TestConnector> server;
};

TEST_F(TlsFaults, EachCertificateFaultIsRefusedWithItsReasonOnBothSidesAndNothingIsServed) {
  struct Case {
    const char* what;
    TlsSettings server;
    Environment client;
    const char* serverSays;
    const char* clientSays;
  };
  TlsSettings allowListed = TlsSettingsOf("server");
  allowListed.allowedPeerNames = {"rip-7"};
  const std::vector<Case> cases = {
      {"a client certificate of an unknown CA", TlsSettingsOf("server"), TlsEnvironment("other-client"),
       "unknown issuer: the client's certificate CN=client,O=Korvel test is not signed by one of the trusted CAs",
       "unknown issuer: the server does not trust the CA of this client's certificate"},
      {"a server certificate of an unknown CA", TlsSettingsOf("other-server"), TlsEnvironment("client"),
       "unknown issuer: the client does not trust the CA of this server's certificate",
       "unknown issuer: the server's certificate CN=localhost,O=Korvel test is not signed by one of the trusted CAs"},
      {"an expired server certificate", TlsSettingsOf("expired-server"), TlsEnvironment("client"),
       "expired: the client finds this server's certificate expired", "expired: the server's certificate"},
      {"a server certificate for another host", TlsSettingsOf("wrong-name-server"), TlsEnvironment("client"),
       "the client refused this server's certificate",
       "name mismatch: the server's certificate CN=wrong.example,O=Korvel test is not for localhost"},
      {"no client certificate", TlsSettingsOf("server"), TlsEnvironment(""),
       "no client certificate: the client sent none, and this server requires one",
       "no client certificate: the server requires one"},
      {"a client certificate not on the allowed list", allowListed, TlsEnvironment("client"),
       "not an allowed peer: certificate CN=client,O=Korvel test", "the server refused this client's certificate"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    capture.clear();
    const std::string port = Register("tls:127.0.0.1:0", each.server);
    const std::string said = ClientSays("tls:localhost:" + port, each.client);
    EXPECT_THAT(said, HasSubstr("error: "));
    EXPECT_THAT(said, HasSubstr(each.clientSays));
    EXPECT_TRUE(ServerSaid(each.serverSays));
    ExpectNothingServed();
  }
}

TEST_F(TlsFaults, APlaintextClientAtATlsServerAndATlsClientAtAPlaintextServerAreToldWhy) {
  {
    SCOPED_TRACE("a tcp: client at a tls: address");
    const std::string port = Register("tls:127.0.0.1:0", TlsSettingsOf("server"));
    const std::string said = ClientSays("tcp:127.0.0.1:" + port, {});
    EXPECT_THAT(said, HasSubstr("refused the connection: this address serves TLS only (tls:127.0.0.1:" + port +
                                "); connect to it with a tls: address"));
    EXPECT_TRUE(ServerSaid("refused: TLS handshake failed: not TLS: 127.0.0.1:"));
    EXPECT_TRUE(ServerSaid("sent a plaintext runtime hello (a tcp: client at a tls: address?)"));
    ExpectNothingServed();
  }
  {
    SCOPED_TRACE("a tls: client at a tcp: address");
    capture.clear();
    const std::string port = Register("tcp:127.0.0.1:0", TlsSettings{});
    const std::string said = ClientSays("tls:localhost:" + port, TlsEnvironment("client"));
    EXPECT_THAT(said, HasSubstr("TLS handshake failed: not TLS: the server at 127.0.0.1:" + port +
                                " answered with a plaintext runtime frame (it serves tcp:, not tls:)"));
    EXPECT_TRUE(ServerSaid("refused: it speaks TLS at a plain tcp: address (a tls: client?)"));
    ExpectNothingServed();
  }
}

TEST_F(TlsFaults, GarbageBeforeTheHandshakeAndAClientThatStopsHalfwayAreDroppedWithinTheHandshakeTime) {
  const std::string port = Register("tls:127.0.0.1:0", TlsSettingsOf("server"));
  {
    SCOPED_TRACE("garbage where the ClientHello belongs");
    RawSocket raw = ConnectRaw(port);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\nHost: printer\r\n\r\n"));
    EXPECT_TRUE(raw.ClosedByPeer(5s)) << "the server kept a client that speaks no TLS";
    EXPECT_TRUE(ServerSaid("are not a TLS handshake record"));
  }
  {
    SCOPED_TRACE("half a ClientHello, then nothing");
    RawSocket raw = ConnectRaw(port);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(std::string("\x16\x03\x01\x01\x00\x01\x00", 7)));
    const auto sent = Clock::now();
    EXPECT_TRUE(raw.ClosedByPeer(10s)) << "the server kept a client that stopped mid-handshake";
    EXPECT_GE(Clock::now() - sent, kHandshakeTime - 50ms) << "dropped before its time was up";
    EXPECT_TRUE(ServerSaid("dropped: handshake timeout: the TLS handshake with 127.0.0.1:"));
  }
  {
    SCOPED_TRACE("a plaintext hello cut short");
    RawSocket raw = ConnectRaw(port);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(test_support::Header(test_support::kRawHello, 0, 0, 64)));
    EXPECT_TRUE(raw.ClosedByPeer(5s));
  }
  ExpectNothingServed();
  // And the server still serves an honest client.
  EXPECT_EQ(ClientSays("tls:localhost:" + port, TlsEnvironment("client")), "ok");
  EXPECT_EQ(server->accepted, 1);
}

// A server that accepts and then says nothing: the client gives up at its
// handshake time and says so.
TEST_F(TlsFaults, AClientGivesUpOnAServerThatStopsMidHandshake) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::atomic<bool> done{false};
  std::thread silent([&] {
    std::vector<int> accepted;
    while (!done) {
      pollfd wait{listener, POLLIN, 0};
      if (poll(&wait, 1, 20) > 0) accepted.push_back(accept(listener, nullptr, nullptr));
    }
    for (const int fd : accepted) close(fd);
  });
  const auto started = Clock::now();
  const std::string tls = ClientSays("tls:localhost:" + port, TlsEnvironment("client"));
  const std::string plain = ClientSays("tcp:127.0.0.1:" + port, {});
  done = true;
  silent.join();
  close(listener);
  EXPECT_THAT(tls, HasSubstr("TLS handshake failed: handshake timeout"));
  EXPECT_THAT(plain, HasSubstr("failed: no frame arrived in time"));
  EXPECT_LT(Clock::now() - started, 10s) << "the clients waited far longer than their handshake time";
}

}  // namespace
}  // namespace socket_test
