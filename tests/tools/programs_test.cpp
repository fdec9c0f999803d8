// The programs as a user runs them: korvel-printd and korvel-submit in
// processes of their own, talking over the local socket at this test's own
// address (CONDUIT_ADDRESS_KORVEL, set by the test main and inherited), and
// korvel-inspect on what the client captured. Every child is bounded in time
// and killed, by its own id, if it outlives the test.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("CONDUIT_ADDRESS_KORVEL"), nullptr) << "the test main gives each test an address";
  }

  // Starts korvel-printd and waits until it serves.
  std::unique_ptr<Child> StartServer(std::vector<std::string> flags = {}) {
    auto server = std::make_unique<Child>(kPrintd, flags);
    EXPECT_TRUE(server->WaitForOutput("korvel-printd is serving", seconds(10))) << server->OutputSoFar();
    return server;
  }

  static Finished Submit(std::vector<std::string> flags, milliseconds timeout = seconds(30)) {
    return RunProgram(kSubmit, flags, {}, timeout);
  }

  // Stops the server as a user does and checks that it leaves cleanly.
  static void StopServer(Child& server, int signal = SIGTERM) {
    server.Signal(signal);
    const Finished end = server.Wait(seconds(10));
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, 0) << end.All();
    EXPECT_THAT(end.out, HasSubstr("korvel-printd stopped"));
  }

  std::string capture = ::testing::TempDir() + "programs_test_" + std::to_string(::getpid()) + ".capture";
  void TearDown() override { std::remove(capture.c_str()); }
};

TEST_F(Programs, AJobGoesThroughTheSimulatorAndTheClientExitsZero) {
  auto server = StartServer({"--ppm", "6000"});
  const Finished job = Submit({"--sets", "2", "--sheets", "3", "--plexity", "duplex", "--staple", "front"});

  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("submitting \"korvel-submit job\": 2 sets of 3 sheets (6 sheets, 2 pages each)"));
  EXPECT_THAT(job.out, HasSubstr("progress: 3/6 sheets printed"));
  EXPECT_THAT(job.out, HasSubstr("progress: 6/6 sheets printed, 2/2 sets delivered"));
  EXPECT_THAT(job.out, HasSubstr("job done: 6 sheets printed, 2 sets delivered"));
  EXPECT_THAT(job.out, Not(HasSubstr("\r"))) << "plain lines when the output is not a terminal";
  StopServer(*server);
  EXPECT_THAT(server->Wait(seconds(1)).out,
              ::testing::ContainsRegex("delivered Set#[0-9]+ of c[0-9]+ to stacker: 3 sheets, stapled STAPLEPOSTITION_FRONT"));
}

TEST_F(Programs, AContradictionIsShownAndAutoRecovered) {
  auto server = StartServer({"--ppm", "6000", "--contradiction", "output-full@2"});
  const Finished job = Submit({"--sets", "2", "--sheets", "2", "--auto-recover"});

  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("contradiction: output stacker is full (OUTPUT_FULL)"));
  EXPECT_THAT(job.out, HasSubstr("recovering: empty output stacker (REMOVE_SHEETS) is done; telling the printer"));
  EXPECT_THAT(job.out, HasSubstr("recovered: sheets removed: 2000 from stacker (REMOVE_SHEETS)"));
  EXPECT_THAT(job.out, HasSubstr("job done"));
  StopServer(*server);
}

TEST_F(Programs, WithoutAutoRecoverTheClientAsksAndFollowsTheAnswer) {
  auto server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});

  {
    Child yes(kSubmit, {"--sheets", "2"});
    ASSERT_TRUE(yes.WaitForOutput("? [Y/n]", seconds(20))) << yes.OutputSoFar();
    yes.WriteInput("y\n");
    const Finished job = yes.Wait(seconds(20));
    EXPECT_EQ(job.exitCode, 0) << job.All();
    EXPECT_THAT(job.out, HasSubstr("contradiction: tray 1 is empty (TRAY_EMPTY"));
    EXPECT_THAT(job.out, HasSubstr("The printer waits. To go on: refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH). Done? [Y/n]"));
    EXPECT_THAT(job.out, HasSubstr("recovered: tray refilled (RESOLVE_SIZE_DETECTION_MISMATCH)"));
  }
  StopServer(*server);

  server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});
  {
    // Nobody can answer: standard input is empty.
    const Finished job = Submit({"--sheets", "2"});
    EXPECT_EQ(job.exitCode, 1) << job.All();
    EXPECT_THAT(job.err, HasSubstr("the printer is held (tray 1 is empty"));
    EXPECT_THAT(job.err, HasSubstr("use --auto-recover"));
  }
  StopServer(*server, SIGINT);
}

TEST_F(Programs, AClientWithNoServerSaysSoAndExitsNonZero) {
  const Finished job = Submit({}, seconds(10));
  EXPECT_EQ(job.exitCode, 3) << job.All();
  EXPECT_THAT(job.err, HasSubstr("korvel-submit: no print server answered: "));
  EXPECT_THAT(job.err, HasSubstr("KORVEL"));
}

TEST_F(Programs, AServerKilledDuringAJobEndsTheClientWithinBoundedTime) {
  auto server = StartServer({"--ppm", "120"});   // half a second a sheet
  Child client(kSubmit, {"--sheets", "20", "--time-limit", "60"});
  ASSERT_TRUE(client.WaitForOutput("progress: 1/20", seconds(20))) << client.OutputSoFar();
  server->Signal(SIGKILL);
  server->Wait(seconds(5));

  const auto started = std::chrono::steady_clock::now();
  const Finished job = client.Wait(seconds(20));
  EXPECT_FALSE(job.timedOut);
  EXPECT_EQ(job.exitCode, 4) << job.All();
  EXPECT_THAT(job.err, HasSubstr("korvel-submit: lost the connection to the server ("));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5));
}

TEST_F(Programs, TheTimeLimitEndsAJobThatCannotFinish) {
  auto server = StartServer({"--ppm", "1"});
  const Finished job = Submit({"--sheets", "3", "--time-limit", "0.5"}, seconds(10));
  EXPECT_EQ(job.exitCode, 5) << job.All();
  EXPECT_THAT(job.err, HasSubstr("did not finish within the time limit of 0.5 s"));
  StopServer(*server);
}

TEST_F(Programs, AClientThatVanishesDoesNotStopTheEngine) {
  auto server = StartServer({"--ppm", "600"});
  {
    Child doomed(kSubmit, {"--sheets", "100"});
    ASSERT_TRUE(doomed.WaitForOutput("progress: 1/100", seconds(20))) << doomed.OutputSoFar();
    doomed.Signal(SIGKILL);
    doomed.Wait(seconds(5));
  }
  const Finished next = Submit({"--sheets", "2"}, seconds(20));
  EXPECT_EQ(next.exitCode, 0) << next.All();
  StopServer(*server);
  EXPECT_THAT(server->Wait(seconds(1)).out, HasSubstr("a client is gone: dropped 1 set and"));
}

TEST_F(Programs, TheInspectorShowsACapturedSessionBetweenTheTwoPrograms) {
  auto server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});
  const Finished job = Submit({"--sheets", "2", "--auto-recover", "--capture", capture});
  ASSERT_EQ(job.exitCode, 0) << job.All();
  StopServer(*server);

  const Finished shown = RunProgram(kInspect, {capture});
  EXPECT_EQ(shown.exitCode, 0) << shown.All();
  for (const char* expected : {"PrintDevice#0 root request", "version \"4.0.0\"",
                               ".openSet(progressMonitor=ProgressMonitor#", ".openSheet(progressMonitor=",
                               "server -> client  request", ".reportRuntimeContradictions(",
                               ".notifyReconditionAction(reconditionActionType=", ".reportComplete2("}) {
    EXPECT_THAT(shown.out, HasSubstr(expected));
  }
}

TEST_F(Programs, ASecondServerForTheSameAddressSaysItCannotServe) {
  auto server = StartServer();
  const Finished second = RunProgram(kPrintd, {}, {}, seconds(10));
  EXPECT_EQ(second.exitCode, 1) << second.All();
  EXPECT_THAT(second.err, HasSubstr("korvel-printd: cannot serve: "));
  StopServer(*server);
}

TEST_F(Programs, EachProgramExplainsItsFlagsAndRefusesBadOnes) {
  const struct {
    std::string program;
    std::vector<std::string> flags;
    int exitCode;
    const char* says;
  } cases[] = {
      {kPrintd, {"--help"}, 0, "--contradiction"},
      {kSubmit, {"--help"}, 0, "--auto-recover"},
      {kInspect, {"--help"}, 0, "--message"},
      {kSubmit, {"--plexity", "triplex"}, 2, "--plexity"},
      {kSubmit, {"--pages-per-sheet", "2"}, 2, "use --plexity duplex"},
      {kSubmit, {"--media-size", "huge"}, 2, "not a media size"},
      {kSubmit, {"--address", "tcp:somewhere"}, 2, "HOST:PORT"},
      {kPrintd, {"--tray", "1:plain"}, 2, "ID:MEDIA:WEIGHT:SHEETS"},
      {kPrintd, {"--contradiction", "flood@3"}, 2, "KIND@SHEETS"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProgram(c.program, c.flags, {}, seconds(10));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.program << " " << c.flags[0] << ": " << run.All();
    EXPECT_THAT(run.All(), HasSubstr(c.says)) << c.program << " " << c.flags[0];
  }
}

}  // namespace
