/*
 * Checks that a Capture collects log reports and traces while it lives and puts the earlier sinks
 * and trace level back when it ends, also when captures nest or many threads log at once. Sinks
 * and level are shared by the whole process, so a test that sets them directly has to restore them
 * before it returns. The last test replaces a sink while that sink is running.
 */
#include <lumo/testing.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

void Report(const char* text) { lumo_sds_log("korvelstub", 12, "fn", "KORVEL", lumo_sds_fatal(1, 11504, "%s", text)); }

TEST(Capture, CollectsReportsAndTracesWithAllTheirFields) {
  lumo::testing::Capture capture(2);
  lumo_sds_log("korvelstub", 12, "vemra::iface::Korvel::SetStub::Receive", "KORVEL",
               lumo_sds_fatal(1, 11504, "Unsupported method"));
  lumo_trc_log("korvelconnector", 30, "vemra::iface::Korvel::IPrintDevice::Connect", "KORVEL", lumo_trc_msg(""));
  ASSERT_EQ(capture.reports().size(), 1u);
  const lumo::Report report = capture.reports()[0];
  EXPECT_EQ(report.severity, 1);
  EXPECT_EQ(report.code, 11504);
  EXPECT_EQ(report.text, "Unsupported method");
  EXPECT_EQ(report.file, "korvelstub");
  EXPECT_EQ(report.line, 12);
  EXPECT_EQ(report.function, "vemra::iface::Korvel::SetStub::Receive");
  EXPECT_EQ(report.component, "KORVEL");
  ASSERT_EQ(capture.traces().size(), 1u);
  EXPECT_EQ(capture.traces()[0].function, "vemra::iface::Korvel::IPrintDevice::Connect");
  EXPECT_EQ(capture.traces()[0].line, 30);
  capture.clear();
  EXPECT_TRUE(capture.reports().empty());
  EXPECT_TRUE(capture.traces().empty());
}

TEST(Capture, PutsThePreviousSinksAndLevelBack) {
  std::vector<std::string> seen;
  lumo::ReportSink before = lumo::SetReportSink([&seen](const lumo::Report& r) { seen.push_back(r.text); });
  const int levelBefore = lumo::SetTraceLevel(1);
  {
    lumo::testing::Capture capture(5);
    EXPECT_NE(trace_enabled(5), 0);
    Report("inside");
    EXPECT_EQ(capture.reports().size(), 1u);
  }
  EXPECT_EQ(trace_enabled(2), 0);
  EXPECT_NE(trace_enabled(1), 0);
  Report("after");
  // "inside" is absent because the capture took this sink's place instead of passing reports on to
  // it.
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
  // The sink holds a reference to the local `seen`, so it has to go before the test returns.
  lumo::SetReportSink(before);
  lumo::SetTraceLevel(levelBefore);
}

TEST(Capture, NestsWithTheInnermostCollecting) {
  lumo::testing::Capture outer(1);
  {
    lumo::testing::Capture inner(3);
    Report("inner");
    EXPECT_EQ(inner.reports().size(), 1u);
    EXPECT_TRUE(outer.reports().empty());
  }
  EXPECT_NE(trace_enabled(1), 0);
  // The inner capture's level 3 is gone and the outer level 1 applies again, so level 2 is off.
  EXPECT_EQ(trace_enabled(2), 0);
  Report("outer");
  ASSERT_EQ(outer.reports().size(), 1u);
  EXPECT_EQ(outer.reports()[0].text, "outer");
}

TEST(Capture, CollectsFromManyThreadsAtOnce) {
  lumo::testing::Capture capture(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        Report("x");
        lumo_trc_log("f", i, "g", "KORVEL", lumo_trc_msg("%d", i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 200 rounds make 1600; an entry lost or doubled under contention would change
  // the count.
  EXPECT_EQ(capture.reports().size(), 1600u);
  EXPECT_EQ(capture.traces().size(), 1600u);
}

TEST(Sinks, MayReportAndReplaceSinksFromInsideASink) {
  lumo::testing::Capture capture;
  int calls = 0;
  // `captureSink` is captured by reference and gets its value when SetReportSink returns, before
  // the first report runs the lambda.
  lumo::ReportSink captureSink = lumo::SetReportSink([&](const lumo::Report&) {
    ++calls;
    // Without this swap the nested report would enter this lambda again and recurse without end.
    lumo::ReportSink self = lumo::SetReportSink(captureSink);   // no deadlock: sinks run unlocked
    Report("from the sink");
    lumo::SetReportSink(self);
  });
  Report("first");
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].text, "from the sink");
  lumo::SetReportSink(captureSink);
}

}  // namespace
