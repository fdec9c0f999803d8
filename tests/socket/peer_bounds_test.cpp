// The bounds per peer, between real processes, on every way in: handshakes
// that run at once count from the moment they are accepted, so that they
// cannot pass the bound of their user or certificate; a tcp: peer on
// loopback is the user the kernel says it runs as, whatever source address
// it comes from; network peers without a certificate, from as many
// addresses as they like, together stay within a bound of their own; and a
// network peer shows who it is (address, user, certificate) wherever the
// runtime names it.
#include "test_peer.h"
#include "transports.h"

#include "support/held_connections.h"
#include "support/process.h"
#include "support/raw_wire.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/peer.h>
#include <vemra/proglibs/conduit/runtime_view.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 60001;   // let in by the servers below when the test runs as root
constexpr uid_t kStranger = 60002;    // let in by none
constexpr gid_t kOtherGroup = 60000;

std::string Hello() { return Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)); }

// A socket_peer server, with the addresses it reported.
class PeerServer {
 public:
  PeerServer(const std::vector<std::string>& addresses, const std::string& settings, bool tls = false) {
    Environment environment = tls ? TlsEnvironment("server") : Environment{};
    environment.push_back("SOCKET_PEER_SETTINGS=" + settings);
    std::string listen;
    for (const std::string& address : addresses) listen += (listen.empty() ? "" : " ") + address;
    environment.push_back("CONDUIT_LISTEN_SOCKTEST=" + listen);
    child = std::make_unique<Child>(SOCKET_PEER_PATH, std::vector<std::string>{"serve", ""}, environment);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string line = child->WaitForLine("listening ", 10s);
      if (line.empty()) throw std::runtime_error("the server did not listen: " + child->OutputSoFar());
      listening.push_back(line.substr(10));
    }
    if (child->WaitForLine("ready", 10s) != "ready") throw std::runtime_error("the server is not ready");
  }
  ~PeerServer() {
    child->CloseInput();
    const Finished finished = child->Wait(30s);
    EXPECT_EQ(finished.exitCode, 0) << finished.Describe();
  }
  int Port(std::size_t index) const { return std::stoi(PortOf(listening[index])); }
  pid_t Pid() const { return child->Pid(); }

  std::unique_ptr<Child> child;
  std::vector<std::string> listening;
};

// One call by a client in a process of its own: "ok" or "error: ...".
std::string CallFrom(const std::string& address, const Environment& environment = {}) {
  Child client(SOCKET_PEER_PATH, {"call", address}, environment);
  const std::string said = client.WaitForLine("", 15s);
  return said.empty() ? "nothing: " + client.OutputSoFar() : said;
}

// Holds back the SIGPIPE that OpenSSL's writes to a socket the server has
// closed raise on this thread, and takes it away again: ignoring the signal
// for the whole process would hide the runtime's own care not to raise it.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~NoPipeSignal() {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) > 0 || errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_, previous_;
};

// Raw TLS connections, with a client certificate or without one, from
// chosen source addresses, on threads of this process: what a crowd of
// network hosts looks like to a server. Connect runs the TLS handshake,
// Greet the runtime's; a connection that is welcomed is kept until the
// object goes.
class RawTls {
 public:
  struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
  };

  // The files of `certificate` ("client"), or none.
  explicit RawTls(const std::string& certificate = {}) : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    if (!certificate.empty()) {
      SSL_CTX_use_certificate_chain_file(context_, net_test::CertFile(certificate + ".crt").c_str());
      SSL_CTX_use_PrivateKey_file(context_, net_test::CertFile(certificate + ".key").c_str(), SSL_FILETYPE_PEM);
    }
  }
  ~RawTls() {
    const NoPipeSignal quiet;
    for (const Connection& connection : held_) Drop(connection);
    SSL_CTX_free(context_);
  }

  // From `source` to 127.0.0.1:`port`, through the TLS handshake; fd -1
  // when it failed.
  Connection Connect(const std::string& source, int port) {
    const NoPipeSignal quiet;
    Connection made;
    made.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval limit{5, 0};
    setsockopt(made.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(made.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (bind(made.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
        connect(made.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      made.ssl = SSL_new(context_);
      SSL_set_fd(made.ssl, made.fd);
      if (SSL_connect(made.ssl) == 1) return made;
    }
    Drop(made);
    return Connection{};
  }

  // Says hello on `connection` and reads the answer: its kind (0: none) and
  // a refusal's reason in `text`. Keeps a welcomed connection, closes any other.
  std::uint8_t Greet(const Connection& connection, std::string& text) {
    const NoPipeSignal quiet;
    const std::string hello = Hello();
    unsigned char header[kRawHeaderSize];
    std::uint8_t kind = 0;
    if (connection.ssl != nullptr && SSL_write(connection.ssl, hello.data(), static_cast<int>(hello.size())) > 0 &&
        ReadFully(connection.ssl, header, sizeof header)) {
      kind = header[4];
      const std::uint32_t length =
          header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
      std::string payload(std::min<std::uint32_t>(length, 4096), '\0');
      // A refusal: magic number, version, then the reason's length and bytes.
      if (ReadFully(connection.ssl, reinterpret_cast<unsigned char*>(payload.data()), payload.size()) &&
          payload.size() > 12) {
        text = payload.substr(12);
      }
    }
    if (kind == kRawWelcome) {
      const std::lock_guard<std::mutex> hold(lock_);
      held_.push_back(connection);
    } else {
      Drop(connection);
    }
    return kind;
  }

 private:
  static void Drop(const Connection& connection) {
    if (connection.ssl != nullptr) SSL_free(connection.ssl);
    if (connection.fd >= 0) close(connection.fd);
  }
  static bool ReadFully(SSL* ssl, unsigned char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const int n = SSL_read(ssl, into + got, static_cast<int>(size - got));
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  SSL_CTX* const context_;
  std::mutex lock_;
  std::vector<Connection> held_;
};

// Clients whose handshakes all run at once (each connected, then every
// hello sent), against the bound of their one user: exactly the bound is
// welcomed, however many handshakes the server runs at the same time.
TEST(PeerBounds, HandshakesRunningAtOnceCannotPassTheBoundOfTheirUser) {
  const struct {
    int clients;
    int bound;
  } cases[] = {{300, 64}, {10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " at once against a bound of " + std::to_string(c.bound));
    TempDir dir;
    Child server(SOCKET_PEER_PATH, {"serve", dir.Address()},
                 {"SOCKET_PEER_SETTINGS=connectionsPerPeer=" + std::to_string(c.bound) + " handshakes=400 reportBurst=3"});
    ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
    HoldPlan plan;
    plan.path = dir.Path() + "/test.socket";
    plan.count = c.clients;
    plan.atOnce = true;
    plan.hello = Hello();
    HeldConnections clients(plan);
    const HoldTally& tally = clients.Tally(40s);
    ASSERT_TRUE(tally.reported);
    EXPECT_EQ(tally.welcomed, c.bound) << tally.Describe();
    EXPECT_EQ(tally.refused, c.clients - c.bound) << tally.Describe();
    EXPECT_THAT(tally.refusal, HasSubstr("connections to this server, the most one user may have"));
    clients.Release();
    server.CloseInput();
    EXPECT_EQ(server.Wait(30s).exitCode, 0);
  }
}

// TLS clients of one certificate whose handshakes run at once (every TLS
// handshake done, then every hello sent): each is counted by its host while
// its TLS handshake runs and by its certificate after it, in the same
// count, so that no more than the certificate's bound get in.
TEST(PeerBounds, TlsClientsOfOneCertificateInTheirHandshakesAtOnceCannotPassItsBound) {
  PeerServer server({"tls:127.0.0.1:0"}, "connectionsPerPeer=4 handshakes=64 reportBurst=3", true);
  RawTls clients("client");
  std::vector<RawTls::Connection> connections;
  for (int i = 0; i < 24; ++i) connections.push_back(clients.Connect("127.0.0." + std::to_string(2 + i), server.Port(0)));
  int welcomed = 0, refused = 0;
  std::string refusal;
  for (const RawTls::Connection& connection : connections) {
    std::string text;
    const std::uint8_t kind = clients.Greet(connection, text);
    welcomed += kind == kRawWelcome ? 1 : 0;
    if (kind == kRawRefusal && refused++ == 0) refusal = text;
  }
  EXPECT_EQ(welcomed, 4);
  EXPECT_EQ(refused, 20);
  EXPECT_THAT(refusal, HasSubstr("the peer with certificate CN=client,O=Korvel test"));
  EXPECT_THAT(refusal, HasSubstr("the most one peer may have"));
}

// A tcp: peer on loopback is the user the kernel says it runs as: from 200
// source addresses it still has the bound of one user, so that it cannot
// take the descriptors the others need. As root the attacker is another
// user, and honest local and tcp: jobs of root go on beside it; otherwise it
// is the test's own user, whose bound then keeps the honest jobs out too,
// and only the bound is looked at.
TEST(PeerBounds, ManySourceAddressesOnLoopbackCountAsTheOneUserBehindThem) {
  const bool root = geteuid() == 0;
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  PeerServer server({dir.Address(), "tcp:127.0.0.1:0"},
                "descriptors=1024 reportBurst=3 allowedPeerUsers=" + std::to_string(kOtherUser));
  HoldPlan plan;
  plan.port = server.Port(1);
  plan.firstSource = "127.0.0.2";
  plan.sources = 200;
  plan.count = 1000;
  plan.hello = Hello();
  if (root) {
    plan.uid = kOtherUser;
    plan.gid = kOtherGroup;
  }
  HeldConnections attacker(plan);
  const HoldTally& tally = attacker.Tally(60s);
  ASSERT_TRUE(tally.reported);
  EXPECT_EQ(tally.welcomed, 64) << tally.Describe();
  EXPECT_THAT(tally.refusal, HasSubstr("connections to this server, the most one user may have"));
  EXPECT_LT(OpenDescriptors(server.Pid()), 64 * 3 + 64) << "the server holds more than one user's connections";
  if (root) {
    EXPECT_EQ(CallFrom(server.listening[0]), "ok") << "a local job beside the attacker";
    EXPECT_EQ(CallFrom(server.listening[1]), "ok") << "a tcp: job beside the attacker";
  }
  attacker.Release();
}

// TLS peers without a certificate (a server that does not require one) are
// known by their host: from 100 addresses they are 100 peers, but together
// they stay within plainNetworkConnections, so that the local, tcp: and
// certificate-bearing tls: jobs still find descriptors.
TEST(PeerBounds, NetworkPeersWithoutACertificateFromManyAddressesStayWithinTheirCommonBound) {
  TempDir dir;
  PeerServer server({dir.Address(), "tcp:127.0.0.1:0", "tls:127.0.0.1:0"},
                "descriptors=1024 requireClientCertificate=0 plainNetworkConnections=40 reportBurst=3", true);
  RawTls crowd;
  std::atomic<int> welcomed{0}, refused{0};
  std::mutex lock;
  std::string refusal;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 400; i += 4) {
        std::string text;
        const std::uint8_t kind = crowd.Greet(crowd.Connect("127.0.0." + std::to_string(2 + i % 100), server.Port(2)), text);
        if (kind == kRawWelcome) {
          ++welcomed;
        } else if (kind == kRawRefusal) {
          ++refused;
          const std::lock_guard<std::mutex> hold(lock);
          if (refusal.empty()) refusal = text;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(welcomed, 40);
  EXPECT_EQ(refused, 360);
  EXPECT_THAT(refusal, HasSubstr("network peers without a certificate hold 40 connections"));
  EXPECT_EQ(CallFrom(server.listening[0]), "ok") << "a local job beside the crowd";
  EXPECT_EQ(CallFrom(server.listening[1]), "ok") << "a tcp: job beside the crowd";
  EXPECT_EQ(CallFrom("tls:localhost:" + PortOf(server.listening[2]), TlsEnvironment("client")), "ok")
      << "a tls: job with a certificate beside the crowd";
}

// The user rule of a local socket holds for tcp: on loopback: an allowed
// user gets in and is bounded as that user (over both transports at once),
// a user who is not allowed is refused.
TEST(PeerBounds, ALoopbackTcpPeerIsLetInAndBoundedAsTheUserItRunsAs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the clients as other users";
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  PeerServer server({dir.Address(), "tcp:127.0.0.1:0"},
                "connectionsPerPeer=4 reportBurst=3 allowedPeerUsers=" + std::to_string(kOtherUser));
  HoldPlan stranger;
  stranger.port = server.Port(1);
  stranger.firstSource = "127.0.0.9";
  stranger.uid = kStranger;
  stranger.gid = kOtherGroup;
  stranger.hello = Hello();
  HeldConnections refused(stranger);
  EXPECT_EQ(refused.Tally().refused, 1) << refused.Tally().Describe();
  EXPECT_THAT(refused.Tally().refusal, HasSubstr("user 60002 may not use this server"));

  // Two local connections of the allowed user, then six over tcp: from
  // six addresses: two of those fit its bound.
  HoldPlan local;
  local.path = dir.Path() + "/test.socket";
  local.count = 2;
  local.uid = kOtherUser;
  local.gid = kOtherGroup;
  local.hello = Hello();
  HeldConnections first(local);
  ASSERT_EQ(first.Tally().welcomed, 2) << first.Tally().Describe();
  HoldPlan network = stranger;
  network.uid = kOtherUser;
  network.firstSource = "127.0.0.2";
  network.sources = 6;
  network.count = 6;
  network.request = Frame(kRawRequest, 1, 0, RequestPayload(0, 0, std::string(1, static_cast<char>(kEcho)) + "x"));
  HeldConnections second(network);
  EXPECT_EQ(second.Tally().welcomed, 2) << second.Tally().Describe();
  EXPECT_EQ(second.Tally().answered, 2);
  EXPECT_THAT(second.Tally().refusal, HasSubstr("user 60001 has 4 connections to this server, the most one user may have"));
}

// A tcp: peer on loopback whose user the kernel cannot tell is refused, with
// the reason in the server's report: here a client that said its hello and
// closed before the (stopped) server accepted it, so that no process holds
// its socket any more.
TEST(PeerBounds, ALoopbackTcpPeerWhoseUserCannotBeLearntIsRefused) {
  PeerServer server({"tcp:127.0.0.1:0"}, "reportBurst=3");
  server.child->Signal(SIGSTOP);
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server.Port(0)));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string hello = Hello();
    EXPECT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    close(fd);
  }
  server.child->Signal(SIGCONT);
  EXPECT_TRUE(server.child->WaitForOutput("refused: the server cannot learn which user the client runs as", 10s))
      << server.child->OutputSoFar();
  EXPECT_EQ(CallFrom(server.listening[0]), "ok") << "a client whose user is known";
}

// A network peer's identity says who it is: a tcp: peer on loopback its
// address and user, a tls: peer its address and certificate; the runtime's
// view shows the same, not a local peer of pid 0.
TEST(PeerBounds, ANetworkPeerShowsItsAddressUserAndCertificate) {
  TempDir dir;
  SetTlsSettings(TlsSettingsOf("server"));
  SetListenAddresses(kComponent, {"tcp:127.0.0.1:0", "tls:127.0.0.1:0"});
  const auto server = std::make_shared<TestConnector>();
  std::mutex lock;
  std::vector<std::shared_ptr<ConnectionHandler>> received;
  server->onReceive = [&](const std::shared_ptr<ConnectionHandler>& connection) {
    const std::lock_guard<std::mutex> hold(lock);
    received.push_back(connection);
  };
  server->Register(dir.Address());
  const std::vector<std::string> listening = ListeningAddresses(kComponent);
  ASSERT_EQ(listening.size(), 2u);
  Child tcp(SOCKET_PEER_PATH, {"idle", listening[0], "1"});
  Child tls(SOCKET_PEER_PATH, {"idle", "tls:localhost:" + PortOf(listening[1]), "1"}, TlsEnvironment("client"));
  ASSERT_EQ(tcp.WaitForLine("idle", 10s), "idle");
  ASSERT_EQ(tls.WaitForLine("idle", 10s), "idle");
  std::vector<PeerIdentity> identities;
  {
    const std::lock_guard<std::mutex> hold(lock);
    for (const auto& connection : received) identities.push_back(IdentityOf(connection));
  }
  ASSERT_EQ(identities.size(), 2u);
  const passwd* me = getpwuid(geteuid());
  for (const PeerIdentity& identity : identities) {
    SCOPED_TRACE(identity.Describe());
    EXPECT_THAT(identity.address, ::testing::StartsWith("127.0.0.1:"));
    if (identity.transport == "tcp") {
      EXPECT_EQ(identity.uid, static_cast<long>(geteuid()));
      if (me != nullptr) {
        EXPECT_EQ(identity.user, me->pw_name);
      }
    } else {
      EXPECT_EQ(identity.transport, "tls");
      EXPECT_EQ(identity.certificate, "CN=client,O=Korvel test");
    }
  }
  int shown = 0;
  for (const ConnectionView& view : TakeSnapshot().connections) {
    if (!view.server) continue;
    ++shown;
    SCOPED_TRACE(view.peer.Describe());
    EXPECT_NE(view.peer.transport, "local");
    EXPECT_THAT(view.peer.address, ::testing::StartsWith("127.0.0.1:"));
    EXPECT_THAT(view.peer.Describe(), ::testing::Not(HasSubstr("pid 0")));
    if (view.peer.transport == "tls") {
      EXPECT_THAT(view.peer.Describe(), HasSubstr("CN=client,O=Korvel test"));
    }
  }
  EXPECT_EQ(shown, 2);
  tcp.CloseInput();
  tls.CloseInput();
  tcp.Wait(10s);
  tls.Wait(10s);
  received.clear();
  server->UnregisterServerImpl();
  SetListenAddresses(kComponent, {});
  SetTlsSettings(TlsSettings{});
}

}  // namespace
}  // namespace socket_test
