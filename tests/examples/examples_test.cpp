// The examples an integrator copies, run as they are meant to be: the client
// against the example server and against korvel-printd, in processes of
// their own at this test's address (CONDUIT_ADDRESS_KORVEL, set by the test
// main and inherited). Every child is bounded in time and killed, by its
// own id, if it outlives the test.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

using namespace test_support;
using ::testing::HasSubstr;
using std::chrono::seconds;

const std::string kClient = EXAMPLE_CLIENT_PATH;
const std::string kServer = EXAMPLE_SERVER_PATH;
const std::string kPrintd = KORVEL_PRINTD_PATH;

class Examples : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::getenv("CONDUIT_ADDRESS_KORVEL"), nullptr); }

  static std::unique_ptr<Child> Start(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& ready) {
    auto server = std::make_unique<Child>(program, arguments);
    EXPECT_TRUE(server->WaitForOutput(ready, seconds(10))) << server->OutputSoFar();
    return server;
  }
  static Finished Stop(Child& server, int signal) {
    server.Signal(signal);
    Finished end = server.Wait(seconds(10));
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.exitCode, 0) << end.All();
    return end;
  }
};

TEST_F(Examples, TheClientPrintsItsJobOnTheExampleServer) {
  auto server = Start(kServer, {}, "serving");
  const Finished job = RunProgram(kClient, {}, {}, seconds(30));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("job done: 1 sheet printed, 1 set delivered"));
  const Finished end = Stop(*server, SIGINT);
  EXPECT_THAT(end.out, HasSubstr("client registered\nset opened\n"));
  EXPECT_THAT(end.out, HasSubstr("client left\nstopped\n"));
}

TEST_F(Examples, TheClientPrintsItsJobOnKorvelPrintdAndHearsItsEvents) {
  auto server = Start(kPrintd, {"--ppm", "6000"}, "korvel-printd is serving");
  const Finished job = RunProgram(kClient, {}, {}, seconds(30));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("event: engine printing"));
  EXPECT_THAT(job.out, HasSubstr("job done: 1 sheet printed, 1 set delivered"));
  const Finished end = Stop(*server, SIGTERM);
  // The simulator names a set as the client's capture does (its object id on the connection).
  EXPECT_THAT(end.out, ::testing::ContainsRegex("printed sheet 1 of Set#[0-9]+ of c[0-9]+"));
  EXPECT_THAT(end.out, ::testing::ContainsRegex("delivered Set#[0-9]+ of c[0-9]+ to stacker: 1 sheet"));
}

TEST_F(Examples, TheClientSaysWhatWentWrongInItsExitStatus) {
  {
    const Finished job = RunProgram(kClient, {}, {}, seconds(10));
    EXPECT_EQ(job.exitCode, 3) << job.All();
    EXPECT_THAT(job.err, HasSubstr("no server for component KORVEL"));
  }
  {
    const Finished job = RunProgram(kClient, {"relative/path"}, {}, seconds(10));
    EXPECT_EQ(job.exitCode, 2) << job.All();
    EXPECT_THAT(job.err, HasSubstr("not of the form unix:/absolute/path"));
  }
  {
    // A server that prints a page a minute dies while the client waits.
    auto server = Start(kPrintd, {"--ppm", "1"}, "korvel-printd is serving");
    Child client(kClient);
    ASSERT_TRUE(client.WaitForOutput("event: engine printing", seconds(10))) << client.OutputSoFar();
    server->Signal(SIGKILL);
    server->Wait(seconds(5));
    const auto killed = std::chrono::steady_clock::now();
    const Finished job = client.Wait(seconds(20));
    EXPECT_EQ(job.exitCode, 4) << job.All();
    EXPECT_THAT(job.err, HasSubstr("lost the connection to the server"));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, seconds(5));
  }
}

TEST_F(Examples, ASecondServerAtTheSameAddressSaysItCannotServe) {
  auto first = Start(kServer, {}, "serving");
  const Finished second = RunProgram(kServer, {}, {}, seconds(10));
  EXPECT_EQ(second.exitCode, 1) << second.All();
  EXPECT_THAT(second.err, HasSubstr("korvel-example-server: cannot serve: "));
  EXPECT_THAT(second.err, HasSubstr("already registered"));
  Stop(*first, SIGTERM);
}

}  // namespace
