// The programs as a user runs them: korvel-printd and korvel-submit in
// processes of their own, talking over the local socket at this test's own
// address (CONDUIT_ADDRESS_KORVEL, set by the test main and inherited), and
// korvel-inspect on what the client captured. Every child is bounded in time
// and killed, by its own id, if it outlives the test.
#include "support/process.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Full paths are needed: Child starts them with execve, which does not search PATH.
const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no program is started without
    // an address of its own.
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
    // A server that ignores the signal is killed after 10 s and then shows exit code -1. The
    // result stays in the Child, so a test can call Wait again afterwards to read the server's
    // whole output.
    server.Signal(signal);
    const Finished end = server.Wait(seconds(10));
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, 0) << end.All();
    EXPECT_THAT(end.out, HasSubstr("korvel-printd stopped"));
  }

  // The process id keeps test processes that run at the same time from sharing a file. Tests that
  // capture nothing leave no file, and the failed remove is ignored.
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
  EXPECT_THAT(job.out,
              HasSubstr("recovering: output stacker emptied; telling the printer (recondition action REMOVE_SHEETS)"));
  EXPECT_THAT(job.out, HasSubstr("recovered: sheets removed: 2000 from stacker (REMOVE_SHEETS)"));
  EXPECT_THAT(job.out, HasSubstr("job done"));
  StopServer(*server);
}

TEST_F(Programs, WithoutAutoRecoverTheClientAsksAndFollowsTheAnswer) {
  auto server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});

  {
    // "n" is "not yet": asked again; then anything unclear, then "y".
    Child yes(kSubmit, {"--sheets", "2"});
    ASSERT_TRUE(yes.WaitForOutput("? [Y/n]", seconds(20))) << yes.OutputSoFar();
    yes.WriteInput("n\n");
    ASSERT_TRUE(yes.WaitForOutput("Then answer y once it is done (q gives the job up): ", seconds(10)))
        << yes.OutputSoFar();
    yes.WriteInput("maybe\n");
    ASSERT_TRUE(yes.WaitForOutput("Please answer y (done), n (not yet) or q (give the job up): ", seconds(10)))
        << yes.OutputSoFar();
    yes.WriteInput("y\n");
    const Finished job = yes.Wait(seconds(20));
    EXPECT_EQ(job.exitCode, 0) << job.All();
    EXPECT_THAT(job.out, HasSubstr("contradiction: tray 1 is empty (TRAY_EMPTY"));
    EXPECT_THAT(job.out, HasSubstr("The printer waits. To go on: refill tray 1. Done? [Y/n]"));
    EXPECT_THAT(job.out, Not(HasSubstr("To go on: refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH)")))
        << "the operator is asked in the operator's words";
    EXPECT_THAT(job.out, HasSubstr("recovering: tray 1 refilled; telling the printer (recondition action "
                                   "RESOLVE_SIZE_DETECTION_MISMATCH)"));
    EXPECT_THAT(job.out, HasSubstr("recovered: tray refilled (RESOLVE_SIZE_DETECTION_MISMATCH)"));
    std::size_t told = 0;
    for (std::size_t at = job.out.find("tray 1 is empty"); at != std::string::npos;
         at = job.out.find("tray 1 is empty", at + 1)) {
      ++told;
    }
    EXPECT_EQ(told, 1u) << "each contradiction is printed once: " << job.out;
  }
  StopServer(*server);

  server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});
  {
    // Nobody can answer: standard input is no terminal, and empty. It says
    // so, and which option answers for the operator.
    const Finished job = Submit({"--sheets", "2"});
    EXPECT_EQ(job.exitCode, 1) << job.All();
    EXPECT_THAT(job.err, HasSubstr("the printer is held (tray 1 is empty"));
    EXPECT_THAT(job.err, HasSubstr("nobody can answer: standard input is not a terminal and has ended (--auto-recover "
                                   "answers each contradiction with the action that resolves it)"));
  }
  StopServer(*server, SIGINT);
}

TEST_F(Programs, AHoldThatAClientLeftBehindIsResolvedByTheNextClient) {
  // The first client cannot answer (no input, or its operator says no) and
  // goes; the next one registers while the engine is held, is told at once,
  // and recovers. Without that, nothing short of a restart resumed the engine.
  const struct {
    const char* how;
    bool answerNo;
  } cases[] = {{"standard input is closed", false}, {"the operator gives the job up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@1"});
    if (c.answerNo) {
      Child declining(kSubmit, {"--sheets", "3"});
      ASSERT_TRUE(declining.WaitForOutput("? [Y/n]", seconds(20))) << declining.OutputSoFar();
      declining.WriteInput("q\n");
      const Finished first = declining.Wait(seconds(20));
      EXPECT_EQ(first.exitCode, 1) << first.All();
      EXPECT_THAT(first.err, HasSubstr("the operator gave the job up"));
    } else {
      const Finished first = Submit({"--sheets", "3"});
      EXPECT_EQ(first.exitCode, 1) << first.All();
    }
    EXPECT_TRUE(server->WaitForOutput(") left", seconds(5))) << "the departed client is logged as it leaves";

    const Finished next = Submit({"--sheets", "1", "--auto-recover", "--time-limit", "4"});
    EXPECT_EQ(next.exitCode, 0) << next.All();
    EXPECT_THAT(next.out, HasSubstr("contradiction: tray 1 is empty (TRAY_EMPTY"));
    EXPECT_THAT(next.out, HasSubstr("job done: 1 sheet printed, 1 set delivered"));
    StopServer(*server);
  }
}

TEST_F(Programs, AQuestionIsWithdrawnWhenAnotherClientResolvesItsContradiction) {
  auto server = StartServer({"--ppm", "6000", "--contradiction", "tray-empty@2"});
  Child asking(kSubmit, {"--sheets", "6"});
  ASSERT_TRUE(asking.WaitForOutput("? [Y/n]", seconds(20))) << asking.OutputSoFar();

  const Finished recovering = Submit({"--sheets", "3", "--auto-recover"});
  EXPECT_EQ(recovering.exitCode, 0) << recovering.All();

  // Nobody answers the first client: its question goes away by itself.
  const Finished first = asking.Wait(seconds(20));
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(first.exitCode, 0) << first.All();
  EXPECT_THAT(first.out, HasSubstr("question withdrawn: tray 1 is empty (TRAY_EMPTY"));
  EXPECT_THAT(first.out, HasSubstr("job done: 6 sheets printed, 1 set delivered"));
  EXPECT_THAT(first.out, Not(HasSubstr("recovering:"))) << "no needless action is sent";
  StopServer(*server);
  EXPECT_THAT(server->Wait(seconds(1)).out, Not(HasSubstr("nothing holds the engine")));
}

TEST_F(Programs, TextsSayWhatWentWrongInWords) {
  auto server = StartServer({"--ppm", "6000", "-v", "2"});
  const struct {
    std::vector<std::string> flags;
    int exitCode;
    const char* says;
  } cases[] = {
      {{"--media", "glossy", "--sheets", "1"}, 1, "set 1 failed: the printer did not feed it (NOT_SEPARATED); the "
                                                "interface carries no reason: the server's log tells why (it names "
                                                "the set Set#"},
      {{"--output", "basement", "--sheets", "1"}, 1, "the server's log tells why (it names the set Set#"},
      {{"--sheets", "1"}, 0, "job done: 1 sheet printed, 1 set delivered"},
      {{"--sheets", "abc"}, 2, "\"abc\" is not a number"},
      {{"--sheets", "0"}, 2, "\"0\" is not a whole number from 1 to 100000"},
  };
  for (const auto& c : cases) {
    const Finished run = Submit(c.flags);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.All();
    EXPECT_THAT(run.All(), HasSubstr(c.says));
  }
  StopServer(*server);
  const std::string log = server->Wait(seconds(1)).All();
  // The reasons the interface cannot carry, named in the log with the set as the client saw it.
  EXPECT_THAT(log, ::testing::ContainsRegex("cannot print sheet 1 of Set#[0-9]+ of c[0-9]+: no tray holds media "
                                            "\"glossy\" \\(the trays: tray 1 plain, tray 2 heavy\\)"));
  EXPECT_THAT(log, HasSubstr("names output \"basement\", which this printer does not have"));
  // Objects by the names the capture tools use, clients by connection, process and user.
  EXPECT_THAT(log, ::testing::ContainsRegex("call  c[0-9]+: Printer#[0-9]+ of c[0-9]+\\.openSet\\("));
  EXPECT_THAT(log, ::testing::ContainsRegex("c[0-9]+ \\(pid [0-9]+, user [a-z0-9_]+ \\([0-9]+\\)\\) registered"));
  EXPECT_THAT(log, Not(HasSubstr("='none'"))) << "records without their unset fields";
  EXPECT_THAT(log, ::testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  ")) << "date and time";
}

TEST_F(Programs, TheRuntimesReportsShareTheLogAndItsForm) {
  auto server = StartServer();
  // A peer that sends no handshake, only junk.
  const std::string address = std::getenv("CONDUIT_ADDRESS_KORVEL");
  const std::string path = address.substr(std::string("unix:").size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  const char junk[] = "junk junk junk junk junk junk";
  ASSERT_GT(::write(fd, junk, sizeof junk), 0);
  EXPECT_TRUE(server->WaitForOutput("no handshake", seconds(10))) << server->OutputSoFar();
  ::close(fd);
  StopServer(*server);
  const std::string log = server->Wait(seconds(1)).err;
  EXPECT_THAT(log, ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  CONDUIT warning [^\n]*no handshake"))
      << "on standard error, in the log's own form";
}

TEST_F(Programs, BadAddressesAreUsageErrorsWhicheverWayTheyCome) {
  const struct {
    std::string program;
    std::vector<std::string> flags;
    Environment environment;
    const char* says;
  } cases[] = {
      {kSubmit, {"--address", "garbage"}, {}, "not of the form unix:/absolute/path"},
      {kSubmit, {}, {"CONDUIT_ADDRESS_KORVEL=garbage"}, "not of the form unix:/absolute/path"},
      {kPrintd, {}, {"CONDUIT_ADDRESS_KORVEL=garbage"}, "not of the form unix:/absolute/path"},
      {kPrintd, {"--address", "unix:/nonexistent-korvel-folder/printer.socket"}, {},
       "the folder /nonexistent-korvel-folder of the address does not exist"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProgram(c.program, c.flags, c.environment, seconds(10));
    EXPECT_EQ(run.exitCode, 2) << run.All();
    EXPECT_THAT(run.err, HasSubstr(c.says));
  }
}

TEST_F(Programs, WithNoAddressGivenBothMeetAtTheDefaultWhoseFolderTheServerMakes) {
  // The default address lives in a folder of the user's runtime directory
  // that does not exist yet: the server makes it, as after a reboot.
  const TempDir runtime;
  const Environment environment = {"CONDUIT_ADDRESS_KORVEL", "XDG_RUNTIME_DIR=" + runtime.Path()};
  Child server(kPrintd, {"--ppm", "6000"}, environment);
  ASSERT_TRUE(server.WaitForOutput("korvel-printd is serving at unix:" + runtime.Path() + "/conduit/", seconds(10)))
      << server.OutputSoFar();
  const Finished job = RunProgram(kSubmit, {"--sheets", "1"}, environment, seconds(30));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  StopServer(server);
}

TEST_F(Programs, HelpFitsATerminal) {
  for (const std::string& program : {kPrintd, kSubmit, kInspect}) {
    const Finished help = RunProgram(program, {"--help"}, {}, seconds(10));
    ASSERT_EQ(help.exitCode, 0);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 100u) << program << ": " << line;
      EXPECT_THAT(line, Not(HasSubstr("->"))) << "no list of CLI11's mappings";
    }
  }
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
  // One page takes a minute. StopServer, which allows 10 s, therefore also checks that the server
  // does not finish the page first.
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

TEST_F(Programs, KorvelInspectShowsACapturedSessionBetweenTheTwoPrograms) {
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

  // The same session as a timeline, as a trace viewer's loader reads it.
  const std::string timeline = capture + ".json";
  const Finished written = RunProgram(kInspect, {"--timeline", timeline, capture});
  EXPECT_EQ(written.exitCode, 0) << written.All();
  std::ifstream in(timeline);
  const nlohmann::json trace = nlohmann::json::parse(in, nullptr, false);
  std::remove(timeline.c_str());
  ASSERT_FALSE(trace.is_discarded()) << "the timeline is JSON";
  ASSERT_TRUE(trace["traceEvents"].is_array());
  std::set<std::string> names;
  for (const auto& event : trace["traceEvents"]) {
    ASSERT_TRUE(event["name"].is_string() && event["ph"].is_string() && event["pid"].is_number() &&
                event["tid"].is_number())
        << event.dump();
    const std::string phase = event["ph"];
    ASSERT_TRUE(phase == "X" || phase == "i" || phase == "M") << event.dump();
    if (phase != "M") {
      ASSERT_TRUE(event["ts"].is_number() && event["ts"].get<double>() >= 0) << event.dump();
    }
    if (phase == "X") {
      ASSERT_TRUE(event["dur"].is_number() && event["dur"].get<double>() >= 0) << event.dump();
    }
    names.insert(event["name"].get<std::string>());
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"root request", "PrintDevice.registerClient", "Printer.openSet",
                                              "PrinterSuspendClient.reportRuntimeContradictions",
                                              "PrintDevice.notifyReconditionAction", "Sheet.release"}));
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
