// Bounds that a hostile peer must not walk around, between real processes:
// every frame that comes in is admitted in one place (requests handed to a
// waiting call's chain and pings as well as requests for the serving
// threads), and a deadline is part of every wait of a caller, also while it
// reads a frame for others.
//
// The attackers speak the wire by hand (support/raw_wire.h); the servers are
// socket_peer processes whose memory is read from /proc. Each test prints
// what it measured as a "figures:" line.
#include "test_peer.h"
#include "transports.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <openssl/ssl.h>

#include <vemra/proglibs/conduit/deadline.h>

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <thread>

namespace socket_test {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a sanitizer adds to the memory of every allocation is counted in a
// process's resident memory too: the thread sanitizer's shadow (a few times
// the memory), the address sanitizer's quarantine of freed memory (up to a
// quarter of a gigabyte, whatever the process keeps). Under the latter the
// figures are printed, not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryScale = 1 << 20;
#elif defined(__SANITIZE_THREAD__)
constexpr long kMemoryScale = 4;
#else
constexpr long kMemoryScale = 1;
#endif

std::string Method(Method method, const std::string& arguments = {}) {
  return std::string(1, static_cast<char>(method)) + arguments;
}

test_support::Environment Joined(test_support::Environment first, const test_support::Environment& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// The server a test attacks, and what it costs while it is attacked.
struct Victim {
  Victim(const std::string& address, const std::string& settings, int servingThreads = 0,
         test_support::Environment environment = {})
      : server(SOCKET_PEER_PATH, {"serve", address, std::to_string(servingThreads)},
               Joined({"SOCKET_PEER_SETTINGS=" + settings}, environment)) {
    const std::string line = server.WaitForLine("listening ", 10s);
    if (line.empty()) throw std::runtime_error("the server did not start: " + server.OutputSoFar());
    at = line.substr(10);
    server.WaitForLine("ready", 10s);
    baselineKib = ResidentKib(server.Pid());
  }
  // Samples the server's resident memory until `until`, keeping the largest.
  void Watch(Clock::time_point until) {
    while (Clock::now() < until) {
      peakKib = std::max(peakKib, ResidentKib(server.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  }
  long GrowthKib() const { return peakKib - baselineKib; }
  // An honest call still goes through (at `address`, if not where it listens).
  bool Serves(const std::string& address = {}) {
    const auto connector = std::make_shared<TestConnector>();
    const auto connection = connector->Connect(address.empty() ? at : address);
    return ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "honest"), true)) == "honest";
  }

  Child server;
  std::string at;
  long baselineKib = 0;
  long peakKib = 0;
};

// A call of the victim waits for this peer, which answers nothing and sends
// request after request in that call's chain instead, reading what comes
// back. The call must end at its deadline, the flood past the chain's inbox
// and the victim's budget must be refused as busy, and the victim's memory
// must stay flat.
TEST(Bounds, AFloodInTheChainOfAWaitingCallIsRefusedBusyAndTheCallEndsAtItsDeadline) {
  TempDir dir;
  // One serving thread and a byte budget of 1 MiB: the bounds a flood in the
  // chain walked around.
  Victim victim(dir.Address(), "callDeadline=200 processRequestBytes=1048576", 1);
  RawSocket peer = RawSocket::Connect(victim.at.substr(5));
  ASSERT_TRUE(peer.Handshake(kComponent, kModules));
  // kNest(1, 7): the victim calls back object 7 of ours, in a chain of its own.
  ASSERT_TRUE(peer.Send(Frame(kRawRequest, 1, 0, RequestPayload(0, 0, Method(kNest, I32(1) + I32(7))))));
  RawFrame callback;
  ASSERT_EQ(peer.Read(callback, 10s), ReadResult::kFrame);
  ASSERT_EQ(callback.kind, kRawRequest);
  const auto calledBack = Clock::now();

  std::atomic<bool> stop{false};
  std::atomic<long> replies{0}, busy{0};
  std::atomic<long long> outerAnsweredAfterMs{-1};
  std::thread reader([&] {
    while (!stop) {
      RawFrame frame;
      const ReadResult got = peer.Read(frame, 100ms);
      if (got == ReadResult::kClosed) return;
      if (got != ReadResult::kFrame) continue;
      if (frame.callId == 1) {
        outerAnsweredAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calledBack).count();
      } else if (frame.kind == kRawError && frame.payload.find("busy") != std::string::npos) {
        ++busy;
      } else {
        ++replies;
      }
    }
  });
  const std::string padding(1024, 'x');
  const auto floodUntil = Clock::now() + 3s;
  std::thread watcher([&] { victim.Watch(floodUntil); });
  for (std::uint64_t call = 100; Clock::now() < floodUntil; ++call) {
    if (!peer.Send(Frame(kRawRequest, call, callback.chain, RequestPayload(0, 0, Method(kEcho, padding))))) break;
  }
  watcher.join();
  std::this_thread::sleep_for(300ms);
  stop = true;
  reader.join();
  std::cout << "figures: chain flood for 3 s: the waiting call answered after " << outerAnsweredAfterMs
            << " ms (deadline 200 ms); " << replies << " requests served, " << busy << " refused busy; server "
            << victim.baselineKib << " KiB before, " << victim.peakKib << " KiB at the peak\n";

  ASSERT_GE(outerAnsweredAfterMs.load(), 0) << "the call that waited for the flooding peer never ended";
  EXPECT_LT(outerAnsweredAfterMs.load(), 1000) << "the call ended long after its deadline of 200 ms";
  EXPECT_GT(busy.load(), 0) << "nothing of the flood was refused";
  EXPECT_LT(victim.GrowthKib(), kMemoryScale * 32 * 1024) << "the flood made the server grow";
  peer.Close();
  EXPECT_TRUE(victim.Serves());
}

// A peer over the network sends pings without end. Each ping asks for a
// pong; one already on its way answers all that follow it, so a peer that
// reads nothing (or a trickle) costs the server no memory.
TEST(Bounds, APingFloodFromAPeerThatReadsLittleOrNothingCostsTheServerNoMemory) {
  const struct {
    const char* what;
    bool trickle;   // reads a little every few milliseconds
  } cases[] = {{"a peer that reads nothing", false}, {"a peer that reads a trickle", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Victim victim("tcp:127.0.0.1:0", "");
    RawSocket peer = RawSocket::Connect(victim.at);
    // A small window: the server's pongs stop leaving at once.
    const int window = 4096;
    setsockopt(peer.Descriptor(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(peer.Handshake(kComponent, kModules));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (c.trickle && !stop) {
        char bytes[64];
        recv(peer.Descriptor(), bytes, sizeof bytes, MSG_DONTWAIT);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::string pings;
    for (int i = 0; i < 256; ++i) pings += Header(kRawPing, 0, 0, 0);
    const auto floodUntil = Clock::now() + 3s;
    std::thread watcher([&] { victim.Watch(floodUntil); });
    std::size_t bytes = 0;   // sent so far; a send may take part of a ping
    bool closed = false;
    while (Clock::now() < floodUntil) {
      const std::size_t at = bytes % pings.size();
      const ssize_t n = send(peer.Descriptor(), pings.data() + at, pings.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        closed = true;
        break;
      }
      if (n < 0) std::this_thread::sleep_for(1ms);
    }
    const long sent = static_cast<long>(bytes / kRawHeaderSize);
    watcher.join();
    stop = true;
    trickle.join();
    std::cout << "figures: ping flood from " << c.what << ": " << sent << " pings in 3 s; server "
              << victim.baselineKib << " KiB before, " << victim.peakKib << " KiB at the peak\n";
    EXPECT_FALSE(closed) << "the server dropped a peer that only asked whether it is there";
    EXPECT_LT(victim.GrowthKib(), kMemoryScale * 16 * 1024) << "pongs piled up at the server";
    peer.Close();
    EXPECT_TRUE(victim.Serves());
  }
}

// A peer that sends frame after frame the server can do nothing with
// (requests in the chain of a call that waits for it, refused busy; pings)
// while it reads all that comes back: no bound on memory stops it, so the
// server's reader pauses after a run of such frames, and the peer's sends
// block on the socket's buffer instead of taking the processors honest
// connections need.
TEST(Bounds, APeerFloodingFramesThatCannotBeServedIsSlowedToWhatTheServerTakes) {
  const struct {
    const char* what;
    bool pings;
  } cases[] = {{"requests in a waiting call's chain", false}, {"pings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Pings are for network connections. The victim's call back to us
    // waits longer than the flood lasts.
    Victim victim(c.pings ? "tcp:127.0.0.1:0" : dir.Address(), "callDeadline=30000", 1);
    RawSocket peer = RawSocket::Connect(c.pings ? victim.at : victim.at.substr(5));
    ASSERT_TRUE(peer.Handshake(kComponent, kModules));
    std::uint64_t chain = 0;
    if (!c.pings) {
      // kNest(1, 7): the victim calls back object 7 of ours, in a chain of its own.
      ASSERT_TRUE(peer.Send(Frame(kRawRequest, 1, 0, RequestPayload(0, 0, Method(kNest, I32(1) + I32(7))))));
      RawFrame callback;
      ASSERT_EQ(peer.Read(callback, 10s), ReadResult::kFrame);
      chain = callback.chain;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> busy{0};
    std::thread reader([&] {
      while (!stop) {
        RawFrame frame;
        const ReadResult got = peer.Read(frame, 100ms);
        if (got == ReadResult::kClosed) return;
        if (got == ReadResult::kFrame && frame.kind == kRawError) ++busy;
      }
    });
    std::string batch;
    for (std::uint64_t call = 2; call < 2 + 64; ++call) {
      batch += c.pings ? Header(kRawPing, 0, 0, 0) : Frame(kRawRequest, call, chain, RequestPayload(0, 0, Method(kEcho)));
    }
    const std::size_t frameSize = batch.size() / 64;
    // The first second fills the sockets' buffers; the second one shows the
    // rate at which the server takes the flood.
    const auto filled = Clock::now() + 1s;
    const auto floodUntil = filled + 1s;
    std::size_t bytes = 0, bytesFilled = 0;
    bool measuring = false;
    while (Clock::now() < floodUntil) {
      if (!measuring && Clock::now() >= filled) {
        measuring = true;
        bytesFilled = bytes;
      }
      const std::size_t at = bytes % batch.size();
      const ssize_t n = send(peer.Descriptor(), batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) bytes += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (n < 0) std::this_thread::sleep_for(100us);
    }
    const long sent = static_cast<long>((bytes - bytesFilled) / frameSize);
    stop = true;
    reader.join();
    std::cout << "figures: a flood of " << c.what << " that reads everything: " << sent
              << " frames taken in its second second, " << busy << " busy replies\n";
    // Unslowed, a reader takes hundreds of thousands of such frames a second;
    // slowed, a few thousand.
    EXPECT_LT(sent, 50000) << "the server read the flood as fast as it came";
    if (!c.pings) {
      EXPECT_GT(busy.load(), 0);
    }
    peer.Close();
    EXPECT_TRUE(victim.Serves());
  }
}

// A TLS peer that asks for key updates without end and reads nothing: each
// request makes the server's TLS send an answer of its own, which counts in
// the same bound as replies, so the server stops reading such a peer and
// drops it once it has taken nothing for the write time.
TEST(Bounds, KeyUpdatesFromATlsPeerThatReadsNothingAreBoundedLikeReplies) {
  Victim victim("tls:127.0.0.1:0", "writeTimeout=1500", 0, TlsEnvironment("server"));
  const std::string port = PortOf(victim.at);
  RawSocket socket = RawSocket::Connect("tcp:127.0.0.1:" + port);
  ASSERT_TRUE(socket.Connected());
  const int window = 4096;
  setsockopt(socket.Descriptor(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  const timeval patience{1, 0};   // a send the server no longer takes gives up
  setsockopt(socket.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, net_test::CertFile("client.crt").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, net_test::CertFile("client.key").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_load_verify_locations(context, net_test::CertFile("ca.crt").c_str(), nullptr), 1);
  SSL* tls = SSL_new(context);
  SSL_set_fd(tls, socket.Descriptor());
  ASSERT_EQ(SSL_connect(tls), 1);
  const std::string hello = Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules));
  ASSERT_EQ(SSL_write(tls, hello.data(), static_cast<int>(hello.size())), static_cast<int>(hello.size()));
  char welcome[256];
  ASSERT_GT(SSL_read(tls, welcome, sizeof welcome), 0);

  const auto floodUntil = Clock::now() + 3s;
  std::thread watcher([&] { victim.Watch(floodUntil + 2s); });
  long updates = 0;
  // Answers well past what the kernel and the server's bound hold (a
  // sanitizer's build, slower to derive keys, gets fewer to work through).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kMostUpdates = 80000;
#else
  constexpr long kMostUpdates = 1000000;
#endif
  while (Clock::now() < floodUntil && updates < kMostUpdates) {
    if (SSL_key_update(tls, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(tls) != 1) break;
    ++updates;
  }
  // The server stops reading it, and drops it: for what it left unanswered
  // past the hard bound, for taking nothing, or for its silence since (what
  // the kernel holds for it drains slowly through its small window, so the
  // server's word is taken rather than the end of the stream). Each key
  // update costs a key derivation: a slow build takes a while.
  const auto flooded = Clock::now();
  const bool dropped = victim.server.WaitForOutput("; the connection is closed", 20s);
  const auto droppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flooded);
  watcher.join();
  std::cout << "figures: " << updates << " key updates asked for by a peer that reads nothing; dropped "
            << droppedAfter.count() << " ms after it stopped; server " << victim.baselineKib << " KiB before, "
            << victim.peakKib << " KiB at the peak\n";
  EXPECT_TRUE(dropped) << "the peer that reads nothing was kept";
  EXPECT_LT(victim.GrowthKib(), kMemoryScale * 6 * 1024) << "the answers to key updates piled up at the server";
  SSL_free(tls);
  SSL_CTX_free(context);
  SetTlsSettings(TlsSettingsOf("client"));
  EXPECT_TRUE(victim.Serves("tls:localhost:" + port));
  SetTlsSettings(TlsSettings{});
}

// Liveness counts bytes, not frames: a peer that sends one large request
// slowly (a slow link) is alive all the while, and gets its answer.
TEST(Bounds, APeerSendingALargeFrameSlowlyAcrossTheLivenessBoundIsNotTakenAsGone) {
  Victim victim("tcp:127.0.0.1:0", "liveness=1000");
  RawSocket peer = RawSocket::Connect(victim.at);
  ASSERT_TRUE(peer.Handshake(kComponent, kModules));
  const std::string payload(1 << 20, 'p');
  const std::string frame = Frame(kRawRequest, 1, 0, RequestPayload(0, 0, Method(kEcho, payload)));
  // 2.5 s for the frame, in 50 pieces: two and a half liveness bounds.
  const std::size_t piece = frame.size() / 50 + 1;
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    ASSERT_TRUE(peer.Send(frame.substr(at, piece))) << "dropped after " << at << " of " << frame.size() << " bytes";
    std::this_thread::sleep_for(50ms);
  }
  RawFrame answer;
  ReadResult got = ReadResult::kTimeout;
  // The server's pings may come first.
  do got = peer.Read(answer, 5s);
  while (got == ReadResult::kFrame && answer.kind == kRawPing);
  ASSERT_EQ(got, ReadResult::kFrame) << victim.server.OutputSoFar();
  EXPECT_EQ(answer.kind, kRawReply);
  EXPECT_EQ(answer.payload.size(), payload.size());
}

// A peer that stops answering is dropped, and the report says how long it
// was silent, measured, beside the bound.
TEST(Bounds, ThePeerTakenAsGoneIsReportedWithTheSilenceMeasured) {
  Victim victim("tcp:127.0.0.1:0", "liveness=500");
  RawSocket peer = RawSocket::Connect(victim.at);
  ASSERT_TRUE(peer.Handshake(kComponent, kModules));
  EXPECT_TRUE(peer.ClosedByPeer(5s));   // pings come and are not answered
  ASSERT_TRUE(victim.server.WaitForOutput("nothing heard from it for", 5s)) << victim.server.OutputSoFar();
  std::smatch found;
  const std::string said = victim.server.OutputSoFar();
  ASSERT_TRUE(std::regex_search(said, found, std::regex("nothing heard from it for ([0-9]+) ms")));
  const long silence = std::stol(found[1]);
  EXPECT_GE(silence, 400);
  EXPECT_LT(silence, 2000);
  EXPECT_THAT(said, HasSubstr("the bound is 500 ms"));
}

// A reply that stops in the middle of its frame: the caller reading it
// returns at its deadline, not when the frame time runs out; the same for a
// small frame (in the reader's buffer) and a large one (read into a message
// of its own).
TEST(Bounds, ACallerReadingAFrameThatStopsMidwayReturnsAtItsDeadline) {
  const struct {
    const char* what;
    std::uint32_t announced;
  } cases[] = {{"a small frame", 1000}, {"a large frame", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.Path() + "/raw.socket";
    RawListener listener(path);
    SocketSettings settings;
    settings.frameTimeout = 5000ms;
    SetSocketSettings(settings);
    const auto client = std::make_shared<TestConnector>();
    std::thread server([&] {
      RawSocket accepted = listener.Accept(5s);
      RawFrame hello, request;
      if (accepted.Read(hello, 5s) != ReadResult::kFrame) return;
      accepted.Send(Frame(kRawWelcome, 0, 0, WelcomePayload(kModules, kChecksum)));
      if (accepted.Read(request, 5s) != ReadResult::kFrame) return;
      // The reply's header and a little of it, then nothing until the client closes.
      accepted.Send(Header(kRawReply, request.callId, 0, c.announced) + std::string(600, 'r'));
      accepted.ClosedByPeer(10s);
    });
    const auto connection = client->Connect("unix:" + path);
    const auto start = Clock::now();
    bool missed = false;
    try {
      const CallDeadline deadline(200ms);
      connection->Send(Request(*connection, 0, kEcho, {}, "hello"), true);
    } catch (const DeadlineError&) {
      missed = true;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << "figures: a reply cut short in " << c.what << ": the call returned after " << waited.count()
              << " ms (deadline 200 ms, frame time 5000 ms)\n";
    EXPECT_TRUE(missed) << "the call did not end with its deadline";
    EXPECT_LT(waited, 1500ms);
    connection->Close();
    server.join();
    SetSocketSettings(SocketSettings{});
  }
}

}  // namespace
}  // namespace socket_test
