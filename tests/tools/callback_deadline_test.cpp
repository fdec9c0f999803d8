// korvel-printd gives every call it makes to a client the callback deadline,
// releases included, and drops a client that misses one: between real
// processes, a client that is stopped (SIGSTOP) in the middle of its job
// beside another client's job, over a local socket, tcp: and tls:; and
// clients that never answer the release of the object they unregistered.
//
// Each test prints what it measured as "figures:" lines.
#include "support/process.h"
#include "support/raw_wire.h"

#include "net/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <list>
#include <regex>
#include <thread>

namespace {

using namespace test_support;
using net_test::CertFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::vector<std::string> kModules = {"korvel", "jobtune", "gearhand", "pixelforms"};

enum class Transport { kLocal, kTcp, kTls };

struct Way {
  const char* name;
  Transport transport;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

std::vector<std::string> TlsFlags(const std::string& who) {
  return {"--tls-cert", CertFile(who + ".crt"), "--tls-key", CertFile(who + ".key"), "--tls-ca", CertFile("ca.crt")};
}

std::vector<std::string> Joined(std::vector<std::string> flags, const std::vector<std::string>& more) {
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// Milliseconds since midnight of a log line's time ("2027-01-03T12:04:30.526Z  ...").
long LineTime(const std::string& line) {
  int hours = 0, minutes = 0, secs = 0, ms = 0;
  if (std::sscanf(line.c_str() + 11, "%d:%d:%d.%d", &hours, &minutes, &secs, &ms) != 4) return -1;
  return ((hours * 60L + minutes) * 60L + secs) * 1000L + ms;
}

// The printd under test: its flags for the transport, and where clients dial.
struct Server {
  Server(Transport transport, const std::vector<std::string>& flags) {
    std::vector<std::string> all = flags;
    if (transport == Transport::kTcp) all = Joined(all, {"--listen", "tcp:127.0.0.1:0"});
    if (transport == Transport::kTls) all = Joined(Joined(all, {"--listen", "tls:127.0.0.1:0"}), TlsFlags("server"));
    child = std::make_unique<Child>(kPrintd, all);
    if (!child->WaitForOutput("korvel-printd is serving at", seconds(10))) {
      throw std::runtime_error("korvel-printd did not start: " + child->OutputSoFar());
    }
    std::smatch found;
    const std::string said = child->OutputSoFar();
    if (transport == Transport::kTcp && std::regex_search(said, found, std::regex("tcp:127\\.0\\.0\\.1:([0-9]+)"))) {
      clientFlags = {"--address", "tcp:127.0.0.1:" + found[1].str()};
    }
    if (transport == Transport::kTls && std::regex_search(said, found, std::regex("tls:127\\.0\\.0\\.1:([0-9]+)"))) {
      clientFlags = Joined({"--address", "tls:localhost:" + found[1].str()}, TlsFlags("client"));
    }
  }
  ~Server() {
    child->Signal(SIGTERM);
    child->Wait(seconds(15));
  }
  // The job's time in seconds; it must succeed.
  double Job(const std::vector<std::string>& flags) {
    const auto started = Clock::now();
    const Finished job = RunProgram(kSubmit, Joined(flags, clientFlags), {}, seconds(60));
    EXPECT_EQ(job.exitCode, 0) << job.All();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
  std::unique_ptr<Child> child;
  std::vector<std::string> clientFlags;
};

class StoppedClient : public ::testing::TestWithParam<Way> {};

TEST_P(StoppedClient, IsDroppedWithinItsCallbackDeadlineAndTheOtherClientsJobGoesOn) {
  Server server(GetParam().transport, {"--ppm", "100", "--callback-deadline", "500", "-v", "3"});
  const std::vector<std::string> honest = {"--sheets", "2", "--auto-recover"};
  const double alone = server.Job(honest);

  Child stopped(kSubmit, Joined({"--sets", "1", "--sheets", "40", "--auto-recover"}, server.clientFlags));
  ASSERT_FALSE(stopped.WaitForLine("progress: 2/40 sheets printed", seconds(20)).empty()) << stopped.OutputSoFar();
  stopped.Signal(SIGSTOP);
  const double beside = server.Job(honest);
  ASSERT_TRUE(server.child->WaitForOutput("within 500 ms: dropped", seconds(10))) << "the stopped client was kept";
  stopped.Signal(SIGCONT);

  // How long the call it missed waited: from the line that says it was made
  // to the one that says the client was dropped.
  const std::string log = server.child->OutputSoFar();
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(log, dropped, std::regex("\n([^\n]*) did not answer ([^\n]*) within 500 ms: dropped")));
  const std::string missed = dropped[2];
  const std::size_t made = log.rfind("  back  ", dropped.position(0));
  ASSERT_NE(made, std::string::npos);
  const std::size_t lineStart = log.rfind('\n', made) + 1;
  ASSERT_NE(log.find(missed, made), std::string::npos);
  const long waited = LineTime(dropped[1].str()) - LineTime(log.substr(lineStart));
  std::cout << "figures: " << GetParam().name << ": honest job alone " << alone << " s, beside a stopped client "
            << beside << " s; the stopped client dropped " << waited << " ms after the call it missed was made "
            << "(deadline 500 ms)\n";
  // The honest job waits behind the stopped client's set until that client
  // is dropped: at most one sheet's time and the deadline on top of its own
  // (about twice its time alone here); without deadlines on every call it
  // waited until the stopped client went on.
  EXPECT_LT(beside, 2 * alone + 0.5) << "alone " << alone << " s";
  EXPECT_LT(waited, 500 + 400) << "dropped long after its deadline";
}

INSTANTIATE_TEST_SUITE_P(Transports, StoppedClient,
                         ::testing::Values(Way{"Local", Transport::kLocal}, Way{"Tcp", Transport::kTcp},
                                           Way{"Tls", Transport::kTls}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client by hand: it registers an IPrintDeviceClient (its object 1),
// unregisters it, and then answers nothing, not the release of that object
// either. Method ids: registerClient 2, unregisterClient 3.
std::string Request(std::uint64_t call, int method, const std::string& arguments) {
  return Frame(kRawRequest, call, 0, RequestPayload(0, 0, I32(method) + arguments));
}

TEST(SilentRelease, ClientsThatNeverAnswerTheReleaseOfTheirObjectAreDroppedAndHoldNoThread) {
  for (const int count : {10, 30}) {
    SCOPED_TRACE(std::to_string(count) + " silent clients");
    Server server(Transport::kLocal, {"--ppm", "6000", "--callback-deadline", "500"});
    const std::string path = std::string(std::getenv("CONDUIT_ADDRESS_KORVEL")).substr(5);
    const pid_t pid = server.child->Pid();
    server.Job({"--sheets", "1"});
    std::this_thread::sleep_for(milliseconds(300));
    const int threadsBefore = ThreadCount(pid);

    std::list<RawSocket> silent;
    int peakThreads = threadsBefore;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      silent.push_back(RawSocket::Connect(path));
      RawSocket& socket = silent.back();
      ASSERT_TRUE(socket.Handshake("KORVEL", kModules));
      RawFrame answer;
      ASSERT_TRUE(socket.Send(Frame(kRawRequest, 1, 0, RequestPayload(0, 0, I32(0)))));
      ASSERT_EQ(socket.Read(answer, seconds(5)), ReadResult::kFrame);
      ASSERT_TRUE(socket.Send(Request(2, 2, I32(1))));
      ASSERT_EQ(socket.Read(answer, seconds(5)), ReadResult::kFrame);
      ASSERT_EQ(answer.kind, kRawReply) << "registerClient: " << answer.payload;
      ASSERT_TRUE(socket.Send(Request(3, 3, I32(1))));
    }
    // Each gets its unregisterClient answered and then the release, which it
    // leaves unanswered; the server drops it for that.
    int answered = 0, released = 0;
    for (RawSocket& socket : silent) {
      for (int frames = 0; frames < 2; ++frames) {
        RawFrame frame;
        if (socket.Read(frame, seconds(5)) != ReadResult::kFrame) break;
        answered += frame.kind == kRawReply && frame.callId == 3;
        released += frame.kind == kRawRequest;
      }
      peakThreads = std::max(peakThreads, ThreadCount(pid));
    }
    int closed = 0;
    for (RawSocket& socket : silent) closed += socket.ClosedByPeer(seconds(5));
    const double droppedAfter = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(seconds(1));
    const int threadsAfter = ThreadCount(pid);
    std::cout << "figures: " << count << " clients that never answer a release: " << answered
              << " unregisterClient answered, " << released << " releases sent, " << closed << " dropped within "
              << droppedAfter << " s; server threads " << threadsBefore << " before, " << peakThreads
              << " at the peak, " << threadsAfter << " 1 s after\n";
    EXPECT_EQ(answered, count) << "unregisterClient waited for the release";
    EXPECT_EQ(released, count);
    EXPECT_EQ(closed, count) << "a client that never answered its release was kept";
    EXPECT_LE(threadsAfter, threadsBefore + 2);
    EXPECT_TRUE(server.child->WaitForOutput("did not answer the release of PrintDeviceClient#1 within 500 ms: dropped",
                                            seconds(2)));
    server.Job({"--sheets", "1"});
  }
}

}  // namespace
