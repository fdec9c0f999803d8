#include <lumo/testing.h>
#include <lumo/trace.h>

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

// Test names show the case's name, not the bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class EscapeText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeText, WritesControlBytesAndTheBackslashAsVisibleSequences) {
  EXPECT_EQ(lumo::EscapeText(GetParam().text), GetParam().escaped);
}

// The nul case passes its length, 3, because a std::string built from the bare literal would end
// at the zero byte. The literal in otherControl is split so that the b is not read as another hex
// digit of \x1f. Byte 0x7f is escaped, while the UTF-8 bytes above it pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeText,
    ::testing::Values(EscapeCase{"plain", "Unsupported method", "Unsupported method"},
                      EscapeCase{"newline", "a\nb", "a\\nb"}, EscapeCase{"carriageReturn", "a\rb", "a\\rb"},
                      EscapeCase{"tab", "a\tb", "a\\tb"}, EscapeCase{"backslash", "a\\nb", "a\\\\nb"},
                      EscapeCase{"otherControl", std::string("a\x01\x1f" "b"), "a\\x01\\x1fb"},
                      EscapeCase{"nul", std::string("a\0b", 3), "a\\x00b"}, EscapeCase{"delete", "a\x7f", "a\\x7f"},
                      EscapeCase{"utf8Untouched", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(FormatReport, PutsEveryFieldOnOneEscapedLine) {
  // The text holds a line break followed by something shaped like a log line of its own; once the
  // break is escaped, it stays part of this one record.
  const lumo::Report report{1, 11504, "forged\nKORVEL fatal 1/11504 x:1 y: z", "korvelstub", 42,
                            "vemra::iface::Korvel::SetStub::Receive", "KORVEL"};
  const std::string line = lumo::FormatReport(report);
  EXPECT_EQ(line,
            "KORVEL fatal 1/11504 korvelstub:42 vemra::iface::Korvel::SetStub::Receive: "
            "forged\\nKORVEL fatal 1/11504 x:1 y: z");
}

TEST(FormatTrace, EscapesTheFunctionAndTheText) {
  const lumo::Trace trace{"a\r\n", "korvelconnector", 7, "f\n", "KORVEL"};
  EXPECT_EQ(lumo::FormatTrace(trace), "KORVEL trace korvelconnector:7 f\\n: a\\r\\n");
}

TEST(DefaultSink, WritesOneLinePerReportEvenWhenTheTextHoldsLineBreaks) {
  // An empty function selects the default sink, which writes to stderr.
  lumo::SetReportSink({});
  ::testing::internal::CaptureStderr();
  lumo_sds_log("korvelconnector", 3, "vemra::iface::Korvel::IPrintDeviceConnector::Connect", "KORVEL",
               lumo_sds_fatal(1, 11504, "%s", "Server version differs\nsecond line"));
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The one line break is the terminator of the record; the one inside the text was escaped.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_NE(written.find("differs\\nsecond line"), std::string::npos);
}

TEST(DefaultSink, WritesTracesTooEachLineHeadedByTheDateAndTime) {
  lumo::SetTraceSink({});
  ::testing::internal::CaptureStderr();
  lumo_trc_log("korvelconnector", 9, "vemra::iface::Korvel::IPrintDevice::Connect", "KORVEL", lumo_trc_msg("%s", ""));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z "
                                               "KORVEL trace korvelconnector:9 "
                                               "vemra::iface::Korvel::IPrintDevice::Connect: \n"));
}

TEST(FormatReport, NamesTheSeverity) {
  const lumo::Report warning{2, 7301, "peer closed", "link.cpp", 5, "f", "CONDUIT"};
  EXPECT_EQ(lumo::FormatReport(warning), "CONDUIT warning 2/7301 link.cpp:5 f: peer closed");
  const lumo::Report other{7, 1, "t", "x", 1, "f", "C"};
  EXPECT_EQ(lumo::FormatReport(other), "C severity 7/1 x:1 f: t");
}

// A report made while a lock is held reaches the sink once the holder lets
// go; a sink that reports again (or holds again) is no problem.
TEST(HoldReports, DeliversTheReportsOfItsThreadInOrderWhenTheOutermostEnds) {
  lumo::testing::Capture capture;
  {
    const lumo::HoldReports outer;
    lumo_sds_log("f", 1, "g", "C", lumo_sds_fatal(1, 1, "first"));
    {
      const lumo::HoldReports inner;
      lumo_sds_log("f", 2, "g", "C", lumo_sds_fatal(1, 1, "second"));
    }
    std::thread([] { lumo_sds_log("f", 3, "g", "C", lumo_sds_fatal(1, 1, "other thread")); }).join();
    ASSERT_EQ(capture.reports().size(), 1u) << "another thread's reports are not held";
    EXPECT_EQ(capture.reports()[0].text, "other thread");
  }
  ASSERT_EQ(capture.reports().size(), 3u);
  EXPECT_EQ(capture.reports()[1].text, "first");
  EXPECT_EQ(capture.reports()[2].text, "second");
  EXPECT_EQ(capture.reports()[2].line, 2);
}

TEST(Formatting, TakesValuesAsValuesNotAsFormats) {
  lumo::testing::Capture capture;
  const char* fromPeer = "%s%n%d";
  // The peer's text is an argument of "%s"; used as the format itself, its %s and %n would fetch
  // arguments that were not passed.
  lumo_sds_log("f", 1, "g", "KORVEL", lumo_sds_fatal(1, 11504, "%s", fromPeer));
  lumo_trc_log("f", 2, "g", "KORVEL", lumo_trc_msg("%d-%s", 7, "x"));
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].text, "%s%n%d");
  ASSERT_EQ(capture.traces().size(), 1u);
  EXPECT_EQ(capture.traces()[0].text, "7-x");
}

TEST(Formatting, HandlesLongTexts) {
  lumo::testing::Capture capture;
  const std::string longText(10000, 'x');
  lumo_sds_log("f", 1, "g", "KORVEL", lumo_sds_fatal(1, 11504, "%s", longText.c_str()));
  EXPECT_EQ(capture.reports().at(0).text, longText);
}

struct LevelCase {
  const char* text;
  int level;
};

TEST(ParseTraceLevel, AcceptsDecimalNumbersAndTakesAnythingElseAsZero) {
  // Blanks around the number are accepted, but a sign, a hex prefix or anything after the number
  // makes the whole text count as 0. The largest accepted level is 1000000; 1000001 becomes 0 and
  // is not clamped to the limit.
  const LevelCase cases[] = {{"3", 3},    {"0", 0},       {" 2 ", 2},  {"1000000", 1000000}, {"", 0},
                             {"abc", 0},  {"2x", 0},      {"-1", 0},   {"99999999999", 0},   {"1000001", 0},
                             {"0x10", 0}, {"2 3", 0}};
  for (const LevelCase& c : cases) EXPECT_EQ(lumo::ParseTraceLevel(c.text), c.level) << '"' << c.text << '"';
  EXPECT_EQ(lumo::ParseTraceLevel(nullptr), 0);
}

TEST(TraceLevel, GatesTracesByLevel) {
  lumo::testing::Capture capture(2);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
}

// Runs in a child process started by the test below, with the environment
// variable set before the library first reads it.
TEST(TraceLevelChild, ReflectsTheEnvironment) {
  const char* expected = std::getenv("LUMO_TEST_EXPECTED_LEVEL");
  if (expected == nullptr) GTEST_SKIP() << "runs only as the child of TraceLevel.ComesFromTheEnvironment";
  const int level = std::atoi(expected);
  // The two checks pin the level exactly: for an expected 3, level 3 must be on and level 4 off.
  EXPECT_NE(trace_enabled(level), 0);
  EXPECT_EQ(trace_enabled(level + 1), 0);
}

int RunChild(const std::string& levelText, int expected) {
  test_support::Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.rfind("LUMO_", 0) == 0 || text.rfind("GTEST_", 0) == 0) env.push_back(text.substr(0, text.find('=')));
  }
  env.push_back("LUMO_TRACE_LEVEL=" + levelText);
  env.push_back("LUMO_TEST_EXPECTED_LEVEL=" + std::to_string(expected));
  return test_support::RunProgram("/proc/self/exe", {"--gtest_filter=TraceLevelChild.ReflectsTheEnvironment"}, env,
                                  std::chrono::seconds(60))
      .exitCode;
}

TEST(TraceLevel, ComesFromTheEnvironment) {
  EXPECT_EQ(RunChild("3", 3), 0);
  EXPECT_EQ(RunChild("loud", 0), 0);
  // The counter-check: with the level at 3, the child finds level 3 on although it expects 2 to be
  // the highest, so it has to fail.
  EXPECT_NE(RunChild("3", 2), 0) << "the child did not check the level";
}

}  // namespace
