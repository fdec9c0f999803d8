// The programs across two hosts: korvel-printd in one network namespace,
// korvel-submit in another, joined by a veth pair (netns.h), over tls: with
// certificates both ways, the server's made for its address in the pair. A
// job goes through; then the link is cut in the middle of a job (nftables
// drop rules in both namespaces): nothing closes, nothing fails, the peers
// just hear nothing more, and each notices within the liveness bound (the
// runtime's default): the client ends with its connection-lost exit code,
// the server drops the client's objects. Once the link is restored, a new
// job goes through.
//
// Needs root and network namespaces; skipped with the reason elsewhere.
// The pair is removed at the end, also after a failure (its destructor),
// and every program is ended by its own process id.
#include "netns.h"

#include "support/process.h"

#include <vemra/proglibs/conduit/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>

namespace net_test {
namespace {

using ::testing::HasSubstr;
using test_support::Child;
using test_support::Finished;
using test_support::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
// The liveness bound the programs run with (the runtime's default), and what
// a busy machine may add to it.
const std::chrono::milliseconds kLiveness = vemra::proglibs::conduit::SocketSettings{}.liveness;
constexpr auto kMargin = 5s;
// The exit status of korvel-submit when the connection to the server was lost.
constexpr int kConnectionLost = 4;

// The full path of a program on PATH (the children are spawned without a search).
std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  directories += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= directories.size()) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    const std::string candidate = directories.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

class AcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = NetnsPair::Unavailable();
    if (!missing.empty()) GTEST_SKIP() << "no network namespaces: " << missing;
    pair = std::make_unique<NetnsPair>();
    // The server's certificate is for its address in the pair.
    const CommandResult made =
        RunCommand({MAKE_TEST_CERTS, certificates.Path(), pair->AddressOf(NetnsPair::kA)}, 60s);
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override {
    if (server) {
      server->Signal(SIGTERM);
      server->Wait(10s);
    }
    server.reset();
    pair.reset();   // removes both namespaces, cut or not
  }

  std::vector<std::string> TlsFlags(const std::string& who) const {
    const std::string dir = certificates.Path() + "/";
    return {"--tls-cert", dir + who + ".crt", "--tls-key", dir + who + ".key", "--tls-ca", dir + "ca.crt"};
  }
  // A program inside a namespace (`ip netns exec` runs it in its own process).
  std::unique_ptr<Child> Inside(NetnsPair::Side side, const std::string& program, std::vector<std::string> flags) {
    std::vector<std::string> arguments = {"netns", "exec", pair->Name(side), program};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    return std::make_unique<Child>(Which("ip"), arguments);
  }
  std::unique_ptr<Child> Submit(const std::vector<std::string>& job) {
    std::vector<std::string> flags = {"--address", address};
    flags.insert(flags.end(), job.begin(), job.end());
    const std::vector<std::string> tls = TlsFlags("client");
    flags.insert(flags.end(), tls.begin(), tls.end());
    return Inside(NetnsPair::kB, kSubmit, flags);
  }

  TempDir certificates;
  std::unique_ptr<NetnsPair> pair;
  std::unique_ptr<Child> server;
  std::string address;
};

TEST_F(AcrossHosts, AJobGoesThroughTheCutIsNoticedWithinTheLivenessBoundAndAJobGoesThroughAgain) {
  const std::string host = pair->AddressOf(NetnsPair::kA);
  std::vector<std::string> flags = {"--ppm", "120", "--listen", "tls:" + host + ":0"};
  const std::vector<std::string> tls = TlsFlags("server");
  flags.insert(flags.end(), tls.begin(), tls.end());
  server = Inside(NetnsPair::kA, kPrintd, flags);
  ASSERT_TRUE(server->WaitForOutput("korvel-printd is serving at", 10s)) << server->OutputSoFar();
  std::smatch port;
  const std::string serving = server->OutputSoFar();
  ASSERT_TRUE(std::regex_search(serving, port, std::regex("tls:[0-9.]+:([0-9]+)"))) << serving;
  address = "tls:" + host + ":" + port[1].str();

  {
    SCOPED_TRACE("a job across the link");
    const Finished job = Submit({"--sheets", "2"})->Wait(60s);
    ASSERT_EQ(job.exitCode, 0) << job.All();
    EXPECT_THAT(job.out, HasSubstr("job done: 2 sheets printed, 1 set delivered"));
  }
  {
    SCOPED_TRACE("the link cut in the middle of a job");
    const auto client = Submit({"--sheets", "60", "--time-limit", "120"});   // half a second a sheet
    ASSERT_TRUE(client->WaitForOutput("progress: 1/60", 30s)) << client->OutputSoFar();
    pair->Cut();
    const auto cut = Clock::now();
    const Finished job = client->Wait(kLiveness + kMargin + 10s);
    const auto noticed = Clock::now() - cut;
    std::printf("[ figure ] the client noticed the cut after %.1f s (liveness %.1f s)\n",
                std::chrono::duration<double>(noticed).count(), std::chrono::duration<double>(kLiveness).count());
    EXPECT_FALSE(job.timedOut);
    EXPECT_EQ(job.exitCode, kConnectionLost) << job.All();
    EXPECT_THAT(job.err, HasSubstr("lost the connection to the server"));
    EXPECT_LT(noticed, kLiveness + kMargin);
    // The server lets go of what the client held, by its own liveness watch.
    EXPECT_TRUE(server->WaitForOutput("a client is gone: dropped", kLiveness + kMargin)) << server->OutputSoFar();
    EXPECT_LT(Clock::now() - cut, kLiveness + kMargin + 1s);
    // Its reason: the call back it did not answer within the callback
    // deadline, or (when no call back was under way) its silence.
    std::this_thread::sleep_for(200ms);
    const std::string said = server->OutputSoFar();
    EXPECT_TRUE(said.find("within 2000 ms: dropped") != std::string::npos ||
                said.find("nothing heard from it for") != std::string::npos)
        << "the server did not say why it dropped the client";
  }
  pair->Restore();
  {
    SCOPED_TRACE("a job after the link was restored");
    const Finished job = Submit({"--sheets", "2"})->Wait(60s);
    EXPECT_EQ(job.exitCode, 0) << job.All();
  }
}

}  // namespace
}  // namespace net_test
