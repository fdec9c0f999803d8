// A server's descriptor limit: korvel-printd raises its soft limit of open
// files to the hard one at start, and says so with both figures.
#include "printd/descriptor_limit.h"

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>

#include <chrono>
#include <string>

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

rlimit Limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

// This process's own limit, lowered for a test and put back after.
class OwnLimit : public ::testing::Test {
 protected:
  void TearDown() override { setrlimit(RLIMIT_NOFILE, &before_); }
  const rlimit before_ = Limit();
};

TEST_F(OwnLimit, TheSoftLimitIsRaisedToTheHardOneAndTheLineSaysBoth) {
  const rlim_t hard = before_.rlim_max;
  if (hard == RLIM_INFINITY || hard <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const rlimit lowered{256, hard};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(printd::RaiseDescriptorLimit(),
            "open files: soft limit raised from 256 to the hard limit of " + std::to_string(hard));
  EXPECT_EQ(Limit().rlim_cur, hard);
  EXPECT_EQ(printd::RaiseDescriptorLimit(), "open files: soft limit already at the hard limit of " + std::to_string(hard));
}

TEST(Printd, LogsItsDescriptorLimitAtStart) {
  const rlim_t hard = Limit().rlim_max;
  if (hard == RLIM_INFINITY || hard <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const test_support::TempDir dir;
  // prlimit (util-linux) starts the server with a soft limit of 256.
  test_support::Child server("/usr/bin/prlimit",
                             {"--nofile=256:" + std::to_string(hard), "--", KORVEL_PRINTD_PATH, "--ppm", "6000"},
                             {"CONDUIT_ADDRESS_KORVEL=" + dir.Address()});
  EXPECT_TRUE(server.WaitForOutput("open files: soft limit raised from 256 to the hard limit of " + std::to_string(hard),
                                   10s))
      << server.OutputSoFar();
  ASSERT_TRUE(server.WaitForOutput("korvel-printd is serving at", 10s)) << server.OutputSoFar();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(20s).exitCode, 0);
}

}  // namespace
