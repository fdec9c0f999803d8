// Many client processes of several threads each call every interface, with
// callbacks, against one server process for a bounded time.
#include "support/load_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace hardening {
namespace {

using ::testing::IsEmpty;

double SecondsOfLoad() {
  const char* text = std::getenv("KORVEL_LOAD_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 10;
}

TEST(Load, ThirtyTwoClientProcessesCallEveryInterfaceAndNoCallIsLostOrAnsweredToTheWrongCaller) {
  LoadConfig config;
  config.peer = KORVEL_LOAD_PEER;
  config.clients = 32;
  config.threads = 4;
  config.seconds = SecondsOfLoad();
  const LoadReport report = RunLoad(config);

  // Each process ended by itself (nothing hung), every check of every call
  // held on both sides, and the server served exactly the calls made.
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_EQ(report.clientCalls, report.serverCalls);
  // Every thread of every client got through at least one whole iteration.
  EXPECT_GE(report.iterations, static_cast<long>(config.clients) * config.threads);
  // Every object the server made for its clients was released once they left.
  EXPECT_EQ(report.serverLiveAfterClients, 0);

  std::printf("%ld calls and %ld callbacks in %.1f s; server RSS %ld KiB after warm-up, %ld KiB at the end\n",
              report.calls, report.callbacks, report.elapsed, report.rssWarmKib, report.rssEndKib);
}

}  // namespace
}  // namespace hardening
