// The TLS channel and handshake between two threads over TCP loopback: a
// round trip, who the peer is, the faults of certificates and handshakes
// with the reason each side gives, and several writers with one reader.
#include "socket/address_text.h"
#include "socket/net_address.h"
#include "socket/tls_channel.h"
#include "socket/tls_context.h"

#include "test_certs.h"

#include <vemra/proglibs/conduit/errors.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net_test {
namespace {

using namespace vemra::proglibs::conduit;
using namespace vemra::proglibs::conduit::detail;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;
using Io = Channel::Io;

constexpr auto kLimit = 5000ms;

TlsSettings Settings(const std::string& certificate, const std::string& ca = "ca.crt") {
  TlsSettings settings;
  if (!certificate.empty()) {
    settings.certificateFile = CertFile(certificate + ".crt");
    settings.privateKeyFile = CertFile(certificate + ".key");
  }
  settings.trustAnchors = CertFile(ca);
  return settings;
}

std::string FingerprintOfFile(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return {};
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  const std::string fingerprint = FingerprintOf(certificate);
  X509_free(certificate);
  return fingerprint;
}

SocketAddress Parse(const std::string& text) {
  SocketAddress address;
  std::string why;
  if (!ParseAddressText(text, address, why)) throw std::runtime_error(why);
  return address;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd wait{fd, events, 0};
  return poll(&wait, 1, static_cast<int>(left)) > 0;
}

UniqueFd Accept(int listener, Clock::time_point deadline) {
  if (!WaitFor(listener, POLLIN, deadline)) return UniqueFd();
  return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// Sends all of `bytes`, waiting while the socket is full; then the backlog.
bool SendAll(Channel& channel, const std::string& bytes, Clock::time_point deadline = Clock::now() + 10s) {
  std::size_t done = 0;
  std::string fault;
  while (done < bytes.size()) {
    iovec part{const_cast<char*>(bytes.data() + done), bytes.size() - done};
    std::size_t moved = 0;
    const Io io = channel.Send(&part, 1, moved, fault);
    if (io == Io::kFault) return false;
    EXPECT_LE(channel.Backlog(), TlsChannel::kBacklogLimit + 1024) << "the backlog grew past its bound";
    done += moved;
    if (io == Io::kWouldBlock && !WaitFor(channel.Descriptor(), POLLOUT, deadline)) return false;
  }
  while (channel.Backlog() > 0) {
    std::size_t moved = 0;
    const Io io = channel.Send(nullptr, 0, moved, fault);
    if (io == Io::kFault) return false;
    if (io == Io::kWouldBlock && !WaitFor(channel.Descriptor(), POLLOUT, deadline)) return false;
  }
  return true;
}

// Receives exactly `size` bytes; what came, with how it ended in `end`.
std::string ReceiveExactly(Channel& channel, std::size_t size, Io& end, std::string& fault,
                           Clock::time_point deadline = Clock::now() + 10s) {
  std::string got(size, '\0');
  std::size_t have = 0;
  end = Io::kDone;
  while (have < size) {
    std::size_t moved = 0;
    const Io io =
        channel.Receive(reinterpret_cast<unsigned char*>(got.data()) + have, size - have, false, moved, fault);
    have += moved;
    if (io == Io::kClosed || io == Io::kFault) {
      end = io;
      break;
    }
    if (io == Io::kWouldBlock && !channel.HasPending() && !WaitFor(channel.Descriptor(), POLLIN, deadline)) {
      end = Io::kWouldBlock;
      break;
    }
  }
  got.resize(have);
  return got;
}

// What the first receive of a channel ends in: "closed", "data" or the fault.
std::string FirstReceive(Channel& channel) {
  Io end = Io::kDone;
  std::string fault;
  const std::string got = ReceiveExactly(channel, 1, end, fault, Clock::now() + 5s);
  if (end == Io::kFault) return fault;
  if (end == Io::kClosed) return "closed";
  return got.empty() ? "nothing" : "data";
}

struct Ends {
  std::unique_ptr<TlsChannel> client, server;
  std::string clientFailure, serverFailure;
};

// A client and a server over loopback; the server's handshake runs on a
// thread. The client dials `host`.
Ends Connect(const TlsSettings& serverSettings, const TlsSettings& clientSettings, const std::string& host = "127.0.0.1",
             const std::function<void(SSL_CTX*)>& adjustClient = {}) {
  const auto serverContext = TlsContext::Make(TlsRole::kServer, serverSettings);
  const auto clientContext = TlsContext::Make(TlsRole::kClient, clientSettings);
  if (adjustClient) adjustClient(clientContext->Get());
  const TcpListener listener = ListenTcp(Parse("tls:127.0.0.1:0"), Clock::now() + kLimit);
  Ends ends;
  std::thread server([&] {
    const auto deadline = Clock::now() + kLimit;
    UniqueFd socket = Accept(listener.socket.Get(), deadline);
    if (!socket) {
      ends.serverFailure = "nobody connected";
      return;
    }
    const std::string remote = RemoteEndpoint(socket.Get());
    TlsHandshake handshake(serverContext, std::move(socket), "", false, remote);
    if (RunHandshake(handshake, deadline, kLimit)) {
      ends.server = handshake.Finish();
    } else {
      ends.serverFailure = handshake.Failure();
    }
  });
  const SocketAddress address = Parse("tls:" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                      std::to_string(listener.port));
  const auto deadline = Clock::now() + kLimit;
  UniqueFd socket = ConnectTcp(address, deadline);
  const std::string remote = RemoteEndpoint(socket.Get());
  TlsHandshake handshake(clientContext, std::move(socket), host, address.hostKind != HostKind::kName, remote);
  if (RunHandshake(handshake, deadline, kLimit)) {
    ends.client = handshake.Finish();
  } else {
    ends.clientFailure = handshake.Failure();
  }
  server.join();
  // In TLS 1.3 the client has finished its part before the server has
  // checked the client's certificate: it learns of a refusal from the first
  // record it reads.
  if (ends.client && !ends.server) ends.clientFailure = FirstReceive(*ends.client);
  if (ends.server && !ends.client) ends.serverFailure = FirstReceive(*ends.server);
  return ends;
}

// ---------------------------------------------------------------------------

TEST(Tls, CarriesBytesBothWaysAndEndsInOrder) {
  const Ends ends = Connect(Settings("server"), Settings("client"));
  ASSERT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  EXPECT_THAT(ends.client->Cipher(), StartsWith("TLSv1.3 "));

  // Who is at the other end, for messages and per-peer bounds.
  const PeerIdentity& client = ends.server->Peer();
  EXPECT_THAT(client.subject, HasSubstr("CN=client"));
  EXPECT_EQ(client.commonName, "client");
  EXPECT_EQ(client.fingerprint, FingerprintOfFile(CertFile("client.crt")));
  EXPECT_THAT(client.remote, StartsWith("127.0.0.1:"));
  EXPECT_THAT(ends.server->Describe(), HasSubstr("certificate CN=client,O=Korvel test"));
  EXPECT_EQ(ends.client->Peer().commonName, "localhost");

  Io end = Io::kDone;
  std::string fault;
  ASSERT_TRUE(SendAll(*ends.client, "hello"));
  EXPECT_EQ(ReceiveExactly(*ends.server, 5, end, fault), "hello") << fault;
  ASSERT_TRUE(SendAll(*ends.server, "welcome"));
  EXPECT_EQ(ReceiveExactly(*ends.client, 7, end, fault), "welcome") << fault;

  // Several megabytes at once: more than the backlog holds, so Send must
  // say kWouldBlock while the peer is not reading.
  std::string large(4 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 13));
  std::string received;
  std::thread reader([&] {
    Io readEnd = Io::kDone;
    std::string readFault;
    received = ReceiveExactly(*ends.server, large.size(), readEnd, readFault);
  });
  EXPECT_TRUE(SendAll(*ends.client, large));
  reader.join();
  EXPECT_TRUE(received == large) << "the large message arrived damaged (" << received.size() << " bytes)";

  // Shutdown sends close_notify: the peer sees an orderly end.
  ends.client->Shutdown();
  EXPECT_EQ(FirstReceive(*ends.server), "closed");
  std::size_t moved = 0;
  iovec part{const_cast<char*>("x"), 1};
  EXPECT_EQ(ends.client->Send(&part, 1, moved, fault), Io::kFault) << "a shut channel still sent";
}

TEST(Tls, AWaitingReceiveReturnsWithDataAndWhenTheChannelIsShutDown) {
  const Ends ends = Connect(Settings("server"), Settings("client"));
  ASSERT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  unsigned char buffer[16];
  std::size_t moved = 0;
  std::string fault;
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    SendAll(*ends.client, "late");
  });
  Io io = Io::kWouldBlock;
  std::size_t total = 0;
  while (total < 4 && (io = ends.server->Receive(buffer + total, sizeof buffer - total, true, moved, fault)) == Io::kDone) {
    total += moved;
  }
  writer.join();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), total), "late") << fault;

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    ends.server->Shutdown();
  });
  io = ends.server->Receive(buffer, sizeof buffer, true, moved, fault);
  stopper.join();
  EXPECT_NE(io, Io::kDone) << "a shut channel gave data";
  EXPECT_NE(io, Io::kWouldBlock) << "a waiting receive returned without reason";
}

TEST(Tls, LetsListedPeersInByNameOrFingerprint) {
  struct Case {
    const char* what;
    std::vector<std::string> names, fingerprints;
  };
  const std::string fingerprint = FingerprintOfFile(CertFile("client.crt"));
  std::string plainUpper;
  for (const char c : fingerprint) {
    if (c != ':') plainUpper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const Case& each : std::vector<Case>{{"common name, another case", {"rip-7", "CLIENT"}, {}},
                                           {"fingerprint with colons", {"rip-7"}, {fingerprint}},
                                           {"fingerprint in capitals without colons", {}, {plainUpper}}}) {
    SCOPED_TRACE(each.what);
    TlsSettings server = Settings("server");
    server.allowedPeerNames = each.names;
    server.allowedFingerprints = each.fingerprints;
    const Ends ends = Connect(server, Settings("client"));
    EXPECT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  }
  // A client may pin its server the same way; "localhost" is a DNS name of its certificate.
  TlsSettings client = Settings("client");
  client.allowedPeerNames = {"localhost"};
  const Ends pinned = Connect(Settings("server"), client);
  EXPECT_TRUE(pinned.client && pinned.server) << pinned.clientFailure << " / " << pinned.serverFailure;
}

TEST(Tls, AServerMayLetClientsInWithoutACertificateWhenTold) {
  TlsSettings server = Settings("server");
  server.requireClientCertificate = false;
  const Ends ends = Connect(server, Settings(""));
  ASSERT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  EXPECT_EQ(ends.server->Peer().subject, "");
  EXPECT_THAT(ends.server->Describe(), HasSubstr("no certificate"));
}

TEST(Tls, VerifiesTheServerAgainstEveryFormOfTheHostItDialled) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const Ends ends = Connect(Settings("server"), Settings("client"), host);
    EXPECT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  }
}

// Each certificate fault, refused on both sides with what failed.
TEST(Tls, RefusesEachCertificateFaultWithItsReasonOnBothSides) {
  struct Case {
    const char* what;
    TlsSettings server, client;
    std::string host;
    std::string serverSays, clientSays;
    std::function<void(SSL_CTX*)> adjustClient;
  };
  TlsSettings allowListed = Settings("server");
  allowListed.allowedPeerNames = {"rip-7"};
  TlsSettings pinning = Settings("client");
  pinning.allowedFingerprints = {std::string(64, '0')};
  const std::vector<Case> cases = {
      {"client certificate of an unknown CA", Settings("server"), Settings("other-client"), "127.0.0.1",
       "unknown issuer: the client's certificate CN=client,O=Korvel test is not signed by one of the trusted CAs",
       "unknown issuer: the server does not trust the CA of this client's certificate", {}},
      {"server certificate of an unknown CA", Settings("other-server"), Settings("client"), "127.0.0.1",
       "unknown issuer: the client does not trust the CA of this server's certificate",
       "unknown issuer: the server's certificate CN=localhost,O=Korvel test is not signed by one of the trusted CAs", {}},
      {"expired server certificate", Settings("expired-server"), Settings("client"), "127.0.0.1",
       "expired: the client finds this server's certificate expired",
       "expired: the server's certificate O=Korvel test,CN=localhost expired on Feb  1 00:00:00 2020 GMT", {}},
      {"server certificate for another name", Settings("wrong-name-server"), Settings("client"), "127.0.0.1",
       "the client refused this server's certificate",
       "name mismatch: the server's certificate CN=wrong.example,O=Korvel test is not for 127.0.0.1", {}},
      {"server certificate for another host name", Settings("wrong-name-server"), Settings("client"), "localhost",
       "the client refused this server's certificate", "is not for localhost", {}},
      {"no client certificate", Settings("server"), Settings(""), "127.0.0.1",
       "no client certificate: the client sent none, and this server requires one",
       "no client certificate: the server requires one", {}},
      {"client not on the server's list", allowListed, Settings("client"), "127.0.0.1",
       "not an allowed peer: certificate CN=client,O=Korvel test (SHA-256 ",
       "the server refused this client's certificate", {}},
      {"server not pinned by the client", Settings("server"), pinning, "127.0.0.1",
       "the client refused this server's certificate", "not an allowed peer: certificate CN=localhost,O=Korvel test", {}},
      {"client offers only TLS 1.2", Settings("server"), Settings("client"), "127.0.0.1", "wrong version",
       "wrong version", [](SSL_CTX* context) {
         SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
         SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
       }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const Ends ends = Connect(each.server, each.client, each.host, each.adjustClient);
    EXPECT_FALSE(ends.server) << "the server accepted the connection";
    EXPECT_THAT(ends.serverFailure, HasSubstr(each.serverSays));
    EXPECT_THAT(ends.clientFailure, HasSubstr(each.clientSays));
  }
}

// The server's side against a client that is no TLS client.
std::string ServerFailureAgainst(const std::function<void(int)>& client, std::chrono::milliseconds limit = kLimit) {
  const auto context = TlsContext::Make(TlsRole::kServer, Settings("server"));
  const TcpListener listener = ListenTcp(Parse("tls:127.0.0.1:0"), Clock::now() + kLimit);
  std::atomic<bool> finished{false};
  std::thread peer([&] {
    UniqueFd socket = ConnectTcp(Parse(listener.text), Clock::now() + kLimit);
    client(socket.Get());
    while (!finished.load()) std::this_thread::sleep_for(5ms);   // keeps the socket open
  });
  const auto deadline = Clock::now() + limit;
  UniqueFd socket = Accept(listener.socket.Get(), deadline);
  std::string failure = "nobody connected";
  if (socket) {
    TlsHandshake handshake(context, std::move(socket), "", false, "the test client");
    failure = RunHandshake(handshake, deadline, limit) ? "the handshake succeeded" : handshake.Failure();
  }
  finished = true;
  peer.join();
  return failure;
}

// The client's side against a server that is no TLS server.
std::string ClientFailureAgainst(const std::function<void(int)>& server, std::chrono::milliseconds limit = kLimit) {
  const auto context = TlsContext::Make(TlsRole::kClient, Settings("client"));
  const TcpListener listener = ListenTcp(Parse("tls:127.0.0.1:0"), Clock::now() + kLimit);
  std::atomic<bool> finished{false};
  std::thread peer([&] {
    UniqueFd socket = Accept(listener.socket.Get(), Clock::now() + kLimit);
    if (socket) server(socket.Get());
    while (!finished.load()) std::this_thread::sleep_for(5ms);
  });
  const auto deadline = Clock::now() + limit;
  std::string failure;
  {
    TlsHandshake handshake(context, ConnectTcp(Parse(listener.text), deadline), "127.0.0.1", true, "127.0.0.1");
    failure = RunHandshake(handshake, deadline, limit) ? "the handshake succeeded" : handshake.Failure();
  }
  finished = true;
  peer.join();
  return failure;
}

void Write(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0 && errno != EAGAIN) return;
    if (sent > 0) done += static_cast<std::size_t>(sent);
    if (sent <= 0) WaitFor(fd, POLLOUT, Clock::now() + 1s);
  }
}

// A runtime frame header by hand: length, kind, zeros.
std::string FrameHeader(std::uint32_t length, unsigned char kind) {
  std::string header(24, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(length >> (8 * i));
  header[4] = static_cast<char>(kind);
  return header;
}

TEST(Tls, RefusesPeersThatDoNotSpeakTlsOrStopHalfway) {
  // A plaintext runtime client (tcp:) at a TLS server.
  EXPECT_THAT(ServerFailureAgainst([](int fd) { Write(fd, FrameHeader(12, 5) + std::string(12, 'h')); }),
              HasSubstr("not TLS: the test client sent a plaintext runtime hello"));
  // Garbage where the ClientHello should be.
  EXPECT_THAT(ServerFailureAgainst([](int fd) { Write(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }),
              HasSubstr("not TLS: the first bytes from the test client are not a TLS handshake record"));
  // A record header of the right type but of no TLS version.
  EXPECT_THAT(ServerFailureAgainst([](int fd) { Write(fd, std::string("\x16\x07\x07\x00\x10", 5)); }),
              HasSubstr("not TLS"));
  // A client that sends half a ClientHello and then nothing.
  EXPECT_THAT(ServerFailureAgainst([](int fd) { Write(fd, std::string("\x16\x03\x01\x01\x00\x01\x00", 7)); }, 300ms),
              HasSubstr("handshake timeout: the TLS handshake with the test client did not finish within 300 ms"));
  // A client that sends half a ClientHello and then goes.
  EXPECT_THAT(ServerFailureAgainst([](int fd) {
                Write(fd, std::string("\x16\x03\x01\x01\x00\x01\x00", 7));
                shutdown(fd, SHUT_WR);
              }),
              HasSubstr("the test client closed the connection in the middle of the TLS handshake"));

  // A TLS client at a plaintext runtime server, which refuses what it got.
  EXPECT_THAT(ClientFailureAgainst([](int fd) {
                WaitFor(fd, POLLIN, Clock::now() + kLimit);
                Write(fd, FrameHeader(20, 7) + std::string(20, 'r'));
              }),
              HasSubstr("not TLS: the server at 127.0.0.1 answered with a plaintext runtime frame"));
  // ... or simply closes.
  EXPECT_THAT(ClientFailureAgainst([](int fd) { shutdown(fd, SHUT_RDWR); }),
              HasSubstr("closed the connection before the TLS handshake (is it a tls: server?)"));
  // A server that accepts and never answers.
  EXPECT_THAT(ClientFailureAgainst([](int) {}, 300ms), HasSubstr("handshake timeout"));
}

TEST(Tls, TlsTwelveIsTakenOnlyWhenTheFloorAllowsIt) {
  const auto twelveOnly = [](SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  };
  TlsSettings server = Settings("server");
  server.lowestVersion = TlsVersion::k1_2;
  const Ends ends = Connect(server, Settings("client"), "127.0.0.1", twelveOnly);
  ASSERT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  EXPECT_THAT(ends.server->Cipher(), StartsWith("TLSv1.2 ECDHE-"));
  Io end = Io::kDone;
  std::string fault;
  ASSERT_TRUE(SendAll(*ends.client, "twelve"));
  EXPECT_EQ(ReceiveExactly(*ends.server, 6, end, fault), "twelve") << fault;
}

// A server runs the handshakes of many clients on one thread, each driven
// by its socket's readiness.
TEST(Tls, OneThreadDrivesManyServerHandshakesAtOnce) {
  constexpr int kClients = 8;
  const auto serverContext = TlsContext::Make(TlsRole::kServer, Settings("server"));
  const auto clientContext = TlsContext::Make(TlsRole::kClient, Settings("client"));
  const TcpListener listener = ListenTcp(Parse("tls:127.0.0.1:0"), Clock::now() + kLimit);
  std::vector<std::thread> clients;
  std::atomic<int> clientsDone{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      const auto deadline = Clock::now() + kLimit;
      TlsHandshake handshake(clientContext, ConnectTcp(Parse(listener.text), deadline), "127.0.0.1", true, "server");
      if (RunHandshake(handshake, deadline, kLimit)) ++clientsDone;
    });
  }
  // A ninth connection says nothing: it must not hold up the others.
  const UniqueFd silent = ConnectTcp(Parse(listener.text), Clock::now() + kLimit);

  std::vector<std::unique_ptr<TlsHandshake>> running;
  std::vector<TlsHandshake::Step> steps;
  int finished = 0;
  const auto deadline = Clock::now() + kLimit;
  while (finished < kClients && Clock::now() < deadline) {
    std::vector<pollfd> waits{{listener.socket.Get(), POLLIN, 0}};
    for (std::size_t i = 0; i < running.size(); ++i) {
      const bool open = steps[i] == TlsHandshake::Step::kWantRead || steps[i] == TlsHandshake::Step::kWantWrite;
      waits.push_back({open ? running[i]->Descriptor() : -1,
                       static_cast<short>(steps[i] == TlsHandshake::Step::kWantRead ? POLLIN : POLLOUT), 0});
    }
    if (poll(waits.data(), waits.size(), 100) <= 0) continue;
    const std::size_t polled = running.size();
    if (waits[0].revents & POLLIN) {
      UniqueFd socket(accept4(listener.socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (socket) {
        running.push_back(std::make_unique<TlsHandshake>(serverContext, std::move(socket), "", false, "client"));
        // On loopback the client may answer before the first Advance returns.
        steps.push_back(running.back()->Advance());
        if (steps.back() == TlsHandshake::Step::kDone) ++finished;
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      if (waits[i + 1].fd < 0 || waits[i + 1].revents == 0) continue;
      steps[i] = running[i]->Advance();
      if (steps[i] == TlsHandshake::Step::kDone) ++finished;
      EXPECT_NE(steps[i], TlsHandshake::Step::kFailed) << running[i]->Failure();
    }
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(finished, kClients);
  EXPECT_EQ(clientsDone.load(), kClients);
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (steps[i] == TlsHandshake::Step::kDone) {
      EXPECT_EQ(running[i]->Peer().commonName, "client");
    } else {
      running[i]->TimedOut(kLimit);   // the silent one, at the server's deadline
      EXPECT_THAT(running[i]->Failure(), HasSubstr("handshake timeout"));
    }
  }
}

TEST(Tls, TheSettingsOfARoleAreCheckedWhenItsContextIsMade) {
  TlsSettings noCertificate = Settings("");
  EXPECT_THROW(TlsContext::Make(TlsRole::kServer, noCertificate), ConnectError);
  TlsSettings noAnchors = Settings("client");
  noAnchors.trustAnchors.clear();
  EXPECT_THROW(TlsContext::Make(TlsRole::kClient, noAnchors), ConnectError);
  TlsSettings wrongKey = Settings("server");
  wrongKey.privateKeyFile = CertFile("client.key");
  try {
    TlsContext::Make(TlsRole::kServer, wrongKey);
    FAIL() << "a key of another certificate was taken";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("does not belong to the certificate"));
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
  TlsSettings missing = Settings("server");
  missing.certificateFile = "/nonexistent/server.crt";
  EXPECT_THROW(TlsContext::Make(TlsRole::kServer, missing), ConnectError);
}

TEST(Tls, ContextsAreSharedUntilTheSettingsChange) {
  SetTlsSettings(Settings("server"));
  const auto first = TlsContext::ForRole(TlsRole::kServer);
  EXPECT_EQ(TlsContext::ForRole(TlsRole::kServer), first);
  TlsSettings other = Settings("server");
  other.allowedPeerNames = {"client"};
  SetTlsSettings(other);
  EXPECT_NE(TlsContext::ForRole(TlsRole::kServer), first);
  SetTlsSettings(TlsSettings{});
}

// The link's threads: one reader and a writer at a time out of several,
// key updates from both sides in the middle of the traffic.
TEST(Tls, SeveralWritersTakingTurnsAndOneReaderAtOnce) {
  const Ends ends = Connect(Settings("server"), Settings("client"));
  ASSERT_TRUE(ends.client && ends.server) << ends.clientFailure << " / " << ends.serverFailure;
  constexpr int kWriters = 4;
  constexpr int kMessages = 2000;
  constexpr std::size_t kSize = 48;

  // The server echoes on a reader and a writer thread of its own.
  std::mutex queueMutex;
  std::string queue;
  std::atomic<bool> echoing{true};
  std::thread serverReader([&] {
    std::vector<unsigned char> buffer(8192);
    std::string fault;
    while (echoing) {
      std::size_t moved = 0;
      const Io io = ends.server->Receive(buffer.data(), buffer.size(), true, moved, fault);
      if (io == Io::kDone) {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.append(reinterpret_cast<char*>(buffer.data()), moved);
      } else if (io == Io::kWouldBlock) {
        if (!ends.server->HasPending()) WaitFor(ends.server->Descriptor(), POLLIN, Clock::now() + 20ms);
      } else {
        return;
      }
    }
  });
  std::thread serverWriter([&] {
    int rounds = 0;
    while (echoing) {
      std::string chunk;
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        chunk.swap(queue);
      }
      if (chunk.empty()) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      if (++rounds % 50 == 0) ends.server->UpdateKeys();
      if (!SendAll(*ends.server, chunk)) return;
    }
  });

  // The client: writers take turns as the frame writer's writers do.
  std::mutex writerTurn;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int m = 0; m < kMessages; ++m) {
        char message[kSize];
        std::snprintf(message, sizeof message, "%d %08d", w, m);
        std::memset(message + 11, 'a' + w, kSize - 11);
        std::lock_guard<std::mutex> turn(writerTurn);
        if (w == 0 && m % 300 == 0) ends.client->UpdateKeys();
        ASSERT_TRUE(SendAll(*ends.client, std::string(message, kSize)));
      }
    });
  }
  int next[kWriters] = {};
  int received = 0;
  Io end = Io::kDone;
  std::string fault;
  while (received < kWriters * kMessages) {
    const std::string message = ReceiveExactly(*ends.client, kSize, end, fault, Clock::now() + 20s);
    ASSERT_EQ(message.size(), kSize) << "the echo stopped after " << received << " messages: " << fault;
    const int w = message[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << message;
    EXPECT_EQ(std::atoi(message.c_str() + 2), next[w]) << "writer " << w << "'s messages came out of order";
    EXPECT_EQ(message.substr(11), std::string(kSize - 11, static_cast<char>('a' + w))) << "a message was mixed";
    next[w] = std::atoi(message.c_str() + 2) + 1;
    ++received;
  }
  for (std::thread& writer : writers) writer.join();
  echoing = false;
  ends.client->Shutdown();
  serverReader.join();
  serverWriter.join();
}

}  // namespace
}  // namespace net_test
