// Servers at network addresses: listening at several addresses at once and
// saying where (the port got for port 0), the settings and the variable
// that name them, the rule that keeps plain tcp: on loopback, the bounds
// per peer keyed by who a network peer is, and a client and a server of
// one process over TCP.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <vemra/proglibs/conduit/errors.h>

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <thread>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using test_support::Child;
using test_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NetworkServer : public ::testing::Test {
 protected:
  void TearDown() override {
    server->UnregisterServerImpl();
    SetListenAddresses(kComponent, {});
    SetAddress(kComponent, "");
    SetSocketSettings(SocketSettings{});
    SetTlsSettings(TlsSettings{});
  }

  // One call by a client in a process of its own: "ok" or "error: ...".
  static std::string CallFrom(const std::string& address, const test_support::Environment& environment = {}) {
    Child client(SOCKET_PEER_PATH, {"call", address}, environment);
    const std::string said = client.WaitForLine("", 15s);
    return said.empty() ? "nothing: " + client.OutputSoFar() : said;
  }

  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
};

TEST_F(NetworkServer, ListensAtALocalSocketTcpAndTlsAtOnceAndSaysWhichPortsItGot) {
  SetTlsSettings(TlsSettingsOf("server"));
  SetListenAddresses(kComponent, {dir.Address(), "tcp:127.0.0.1:0", "tls:127.0.0.1:0"});
  server->Register(dir.Address("unused.socket"));   // the listening addresses win over the one address
  const std::vector<std::string> listening = ListeningAddresses(kComponent);
  ASSERT_EQ(listening.size(), 3u);
  EXPECT_EQ(listening[0], dir.Address());
  EXPECT_THAT(listening[1], MatchesRegex("tcp:127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_THAT(listening[2], MatchesRegex("tls:127\\.0\\.0\\.1:[1-9][0-9]*"));
  EXPECT_NE(access((dir.Path() + "/unused.socket").c_str(), F_OK), 0) << "it listened at the one address too";

  EXPECT_EQ(CallFrom(listening[0]), "ok");
  EXPECT_EQ(CallFrom(listening[1]), "ok");
  EXPECT_EQ(CallFrom("tls:localhost:" + PortOf(listening[2]), TlsEnvironment("client")), "ok");
  EXPECT_EQ(server->accepted, 3);

  server->UnregisterServerImpl();
  EXPECT_TRUE(ListeningAddresses(kComponent).empty());
  EXPECT_NE(access((dir.Path() + "/test.socket").c_str(), F_OK), 0) << "the socket file stayed";
  EXPECT_THAT(CallFrom(listening[1]), HasSubstr("connection refused")) << "the TCP port still answers";
}

TEST_F(NetworkServer, TheListenVariableNamesTheAddressesWhenNothingElseDoes) {
  Child peer(SOCKET_PEER_PATH, {"serve", ""},
             {"CONDUIT_LISTEN_SOCKTEST=" + dir.Address() + "  tcp:127.0.0.1:0", "CONDUIT_ADDRESS_SOCKTEST"});
  EXPECT_EQ(peer.WaitForLine("listening ", 10s), "listening " + dir.Address());
  const std::string tcp = peer.WaitForLine("listening ", 10s);
  ASSERT_THAT(tcp, MatchesRegex("listening tcp:127\\.0\\.0\\.1:[1-9][0-9]*"));
  ASSERT_EQ(peer.WaitForLine("ready", 10s), "ready");
  EXPECT_EQ(CallFrom(dir.Address()), "ok");
  EXPECT_EQ(CallFrom(tcp.substr(10)), "ok");
}

TEST_F(NetworkServer, ListenAddressesAreCheckedWhenSetAndWhenTheServerRegisters) {
  const struct {
    std::vector<std::string> addresses;
    const char* says;
  } refused[] = {
      {{"tcp:127.0.0.1:0", "tcp:nohost"}, "HOST:PORT"},
      {{dir.Address(), dir.Address()}, "named twice"},
      {{"tls:[::1]:70000"}, "port"},
  };
  SetListenAddresses(kComponent, {dir.Address()});
  for (const auto& each : refused) {
    try {
      SetListenAddresses(kComponent, each.addresses);
      ADD_FAILURE() << "taken: " << each.addresses.back();
    } catch (const ConnectError& error) {
      EXPECT_THAT(error.what(), HasSubstr(each.says));
      EXPECT_THAT(error.what(), HasSubstr(kComponent));
    }
  }
  // The setting stayed as it was.
  server->Register(dir.Address("unused.socket"));
  EXPECT_EQ(ListeningAddresses(kComponent), std::vector<std::string>{dir.Address()});
  server->UnregisterServerImpl();

  // Plain tcp: beyond loopback only when unencrypted traffic is allowed; a
  // registration that fails at one address binds none.
  SetListenAddresses(kComponent, {dir.Address(), "tcp:0.0.0.0:0"});
  try {
    server->Register(dir.Address());
    ADD_FAILURE() << "a plain tcp: server at every address was registered";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("0.0.0.0:0 is not a loopback address; plain tcp: carries job data unencrypted"));
  }
  EXPECT_NE(access((dir.Path() + "/test.socket").c_str(), F_OK), 0) << "the failed registration left its socket";
  SocketSettings settings;
  settings.allowUnencryptedNetwork = true;
  SetSocketSettings(settings);
  server->Register(dir.Address());
  EXPECT_EQ(ListeningAddresses(kComponent).size(), 2u);
  server->UnregisterServerImpl();

  // A tls: server without a certificate says so when it registers, not at its first client.
  SetTlsSettings(TlsSettings{});
  SetListenAddresses(kComponent, {"tls:127.0.0.1:0"});
  try {
    server->Register(dir.Address());
    ADD_FAILURE() << "a tls: server without a certificate was registered";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot register a server for component SOCKTEST at tls:127.0.0.1:0"));
  }
}

// Who a network peer is decides its bounds: a TLS client by its certificate,
// a plain one on loopback by its user, as the kernel says.
TEST_F(NetworkServer, BoundsConnectionsPerCertificateAndPerHost) {
  SocketSettings settings;
  settings.connectionsPerPeer = 2;
  SetSocketSettings(settings);
  SetTlsSettings(TlsSettingsOf("server"));
  SetListenAddresses(kComponent, {"tls:127.0.0.1:0", "tcp:127.0.0.1:0"});
  server->Register(dir.Address());
  const std::vector<std::string> listening = ListeningAddresses(kComponent);
  const std::string tls = "tls:localhost:" + PortOf(listening[0]);
  Child first(SOCKET_PEER_PATH, {"idle", tls, "2"}, TlsEnvironment("client"));
  ASSERT_EQ(first.WaitForLine("idle", 10s), "idle");
  EXPECT_THAT(CallFrom(tls, TlsEnvironment("client")),
              HasSubstr("refused the connection: the peer with certificate CN=client,O=Korvel test (SHA-256 "));
  // Plain TCP on loopback is another peer, its user, with its own count.
  Child second(SOCKET_PEER_PATH, {"idle", listening[1], "2"});
  ASSERT_EQ(second.WaitForLine("idle", 10s), "idle");
  EXPECT_THAT(CallFrom(listening[1]), HasSubstr("user " + std::to_string(geteuid()) +
                                                " has 2 connections to this server, the most one user may have"));
  // Once a peer lets go, it may connect again.
  first.CloseInput();
  first.Wait(10s);
  std::string said;
  for (const auto until = Clock::now() + 10s; Clock::now() < until && said != "ok";) said = CallFrom(tls, TlsEnvironment("client"));
  EXPECT_EQ(said, "ok");
}

// The bounds of misbehaving peers hold over TLS as over a local socket: the
// frames inside TLS go through the same (fuzzed) frame reader. The faulty
// client is the openssl command, which carries whatever it reads on its
// standard input inside a proper TLS connection.
TEST_F(NetworkServer, AFaultyPeerInsideTlsMeetsTheSameBoundsAsALocalOne) {
  const std::string openssl = "/usr/bin/openssl";
  if (access(openssl.c_str(), X_OK) != 0) GTEST_SKIP() << "no openssl command (Debian package openssl)";
  SocketSettings settings;
  settings.frameTimeout = 500ms;
  settings.reportBurst = 1000;
  SetSocketSettings(settings);
  SetTlsSettings(TlsSettingsOf("server"));
  server->Register("tls:127.0.0.1:0");
  const std::string port = PortOf(ListeningAddresses(kComponent).at(0));
  lumo::testing::Capture capture;
  const auto reported = [&](const std::string& reason) {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      for (const lumo::Report& report : capture.reports()) {
        if (report.text.find(reason) != std::string::npos) return true;
      }
    }
    return false;
  };
  const std::string hello =
      test_support::Frame(test_support::kRawHello, 0, 0, test_support::HelloPayload(kComponent, kModules));
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"half a request, then nothing", hello + test_support::Header(test_support::kRawRequest, 1, 0, 64) + "abc",
       "the rest of a frame did not arrive in time"},
      {"a frame of a kind that does not exist", hello + test_support::Header(42, 1, 0, 0), "unknown frame kind 42"},
      {"a frame over the limit", hello + test_support::Header(test_support::kRawRequest, 1, 0, 0x7fffffff),
       "exceeds the limit"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    capture.clear();
    Child peer(openssl, {"s_client", "-quiet", "-connect", "127.0.0.1:" + port, "-servername", "localhost",
                         "-cert", net_test::CertFile("client.crt"), "-key", net_test::CertFile("client.key"),
                         "-CAfile", net_test::CertFile("ca.crt"), "-verify_return_error"});
    peer.WriteInput(each.bytes);
    EXPECT_TRUE(reported(each.reason)) << "no report saying \"" << each.reason << "\"";
    // The server closed the connection: the client ends although its input stays open.
    const test_support::Finished finished = peer.Wait(10s);
    EXPECT_FALSE(finished.timedOut) << "the server kept the faulty connection";
  }
  EXPECT_EQ(server->calls, 0);
  EXPECT_EQ(CallFrom("tls:localhost:" + port, TlsEnvironment("client")), "ok") << "an honest client was not served";
}

// A client and a server of one process over TCP (another spelling of the
// address than the server's, so not in process): callbacks nest, and a
// server that goes returns the client's waiting call.
TEST_F(NetworkServer, AClientAndAServerOfOneProcessTalkOverTcp) {
  std::atomic<bool> entered{false};
  server->onBlock = [&] { entered = true; };
  server->Register("tcp:127.0.0.1:0");
  const std::string port = PortOf(ListeningAddresses(kComponent).at(0));
  const auto inProcess = client->Connect("tcp:127.0.0.1:" + port);
  EXPECT_EQ(IdentityOf(inProcess).transport, "in-process") << "the server's own address is served in process";
  const auto connection = client->Connect("tcp:localhost:" + port);
  EXPECT_EQ(IdentityOf(connection).transport, "tcp");

  int callbackObject = 0;
  std::shared_ptr<TestStub> callback;
  const int callbackId = connection
                             ->GetOrCreateStub(&callbackObject, "Callback",
                                               [&](void* object, int id, std::shared_ptr<ConnectionHandler>) {
                                                 callback = std::make_shared<TestStub>(object, id);
                                                 return callback;
                                               })
                             ->GetObjectId();
  EXPECT_EQ(ReplyInt(connection->Send(Request(*connection, 0, kNest, {5, callbackId}), true)), 5);

  auto blocked = std::async(std::launch::async,
                            [&] { return connection->Send(Request(*connection, 0, kBlock), true) == nullptr; });
  for (const auto until = Clock::now() + 10s; !entered && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered);
  server->UnregisterServerImpl();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the waiting call did not return";
  EXPECT_TRUE(blocked.get());
  server->Root()->released = true;
}

}  // namespace
}  // namespace socket_test
