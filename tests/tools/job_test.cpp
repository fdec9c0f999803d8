// The simulator and the job client together, in one process: jobs that go
// through, contradictions and their recovery, failures, and the ways a run
// ends early (no server, a server that leaves, the time limit).
#include "in_process.h"

#include "submit/job.h"
#include "submit/job_runner.h"
#include "submit/operator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace tools_test;
using namespace vemra::iface::Korvel;
using submit::Outcome;
using ::testing::HasSubstr;
using ::testing::Not;

// An operator who always answers the same: the fitting action, or no.
class ScriptedOperator : public submit::Operator {
 public:
  // The answer is fixed for the operator's whole life, so a test that needs both kinds of answer
  // makes two operators.
  explicit ScriptedOperator(bool recover) : recover_(recover) {}
  // Notes the contradiction before choosing the answer, so `asked` also holds the ones that were
  // declined. `why` is set only on a refusal; the runner puts it after "and" in the failure
  // message, as the test with the declining operator expects.
  std::optional<ReconditionActionType> Decide(const std::string& contradiction, ReconditionActionType fitting,
                                              const std::function<bool()>&, std::string& why) override {
    asked.push_back(contradiction);
    if (recover_) return fitting;
    why = "the operator declined to recover";
    return std::nullopt;
  }
  std::vector<std::string> asked;

 private:
  const bool recover_;
};

// Each test gets a fixture of its own, so `display` and `recovering` start empty and what they
// recorded belongs to that test. The simulator is not part of the fixture: a test makes one with
// the configuration it needs, or none when the missing server is the point.
class Jobs : public ::testing::Test {
 protected:
  submit::RunResult Submit(const submit::JobDescription& job, submit::Operator& decider,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return SubmitShowing(display, job, decider, limit);
  }
  // Static and given its display, so that a loop over several cases can use a fresh one for each
  // and not find lines of the case before.
  static submit::RunResult SubmitShowing(RecordingDisplay& shown, const submit::JobDescription& job,
                                         submit::Operator& decider,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    submit::RunOptions options;
    options.timeLimit = limit;
    // The options hold plain pointers, so the operator and the display must outlive the SubmitJob
    // call.
    options.decider = &decider;
    options.display = &shown;
    options.showEvents = true;
    return submit::SubmitJob(job, options);
  }

  // 2 sets of 3 duplex sheets: 6 sheets and 12 pages. The page rates and time bounds in the tests
  // below are reckoned from these numbers. Duplex and two pages per sheet belong together;
  // changing only one gets the job refused.
  static submit::JobDescription SmallJob() {
    submit::JobDescription job;
    job.sets = 2;
    job.sheetsPerSet = 3;
    job.plexity = PLEXITY_DUPLEX;
    job.pagesPerSheet = 2;
    return job;
  }

  RecordingDisplay display;
  ScriptedOperator recovering{true};
};

TEST_F(Jobs, AJobGoesThroughWithEverySheetPrintedAndEverySetDelivered) {
  Simulator simulator(Simulator::FastConfig());
  const auto result = Submit(SmallJob(), recovering);

  EXPECT_EQ(result.outcome, Outcome::kDone) << result.message;
  EXPECT_EQ(result.message, "job done: 6 sheets printed, 2 sets delivered");
  const auto counts = display.Last();
  EXPECT_EQ(counts.sheetsPrinted, 6);
  EXPECT_EQ(counts.setsDelivered, 2);
  EXPECT_GT(counts.ink, 0) << "each printed sheet reports the ink it used";
  EXPECT_THAT(display.Text(), HasSubstr("event: engine printing"));
  EXPECT_TRUE(recovering.asked.empty());

  const std::string log = simulator.LogText();
  EXPECT_THAT(log, HasSubstr("call  c")) << "calls are logged with the client that made them";
  EXPECT_THAT(log, ::testing::ContainsRegex("Printer#[0-9]+ of c[0-9]+\\.openSet\\(progressMonitor=ProgressMonitor#"));
  EXPECT_THAT(log, HasSubstr("setAttributes=SetAttributes; set_size=3;"));
  EXPECT_THAT(log, Not(HasSubstr("='none'"))) << "records are logged without their unset fields";
  EXPECT_THAT(log, HasSubstr(".submitPage2(pageAttributes=PageAttributes; bitmap_id=2;"));
  EXPECT_THAT(log, ::testing::ContainsRegex("back  c[0-9]+: ProgressMonitor#"));
  EXPECT_THAT(log, HasSubstr("reportComplete1(completeResult=CompleteResult; consumables=[ConsumableEntry; "
                             "type=CONSUMABLETYPE_FRONT_SIDE_INK_CYAN"));
  EXPECT_THAT(log, ::testing::ContainsRegex("delivered Set#[0-9]+ of c[0-9]+ to stacker: 3 sheets"));
  EXPECT_THAT(log, HasSubstr("unregistered PrintDeviceClient#1")) << "the client unregisters at the end";
  EXPECT_THAT(log, ::testing::ContainsRegex("c[0-9]+ \\(pid [0-9]+, user [^)]+\\) left"));
}

TEST_F(Jobs, EachKindOfContradictionIsReportedAndRecoveredWithTheFittingAction) {
  const struct {
    const char* schedule;
    const char* reported;
    const char* todo;     // in the operator's words: no interface value to puzzle over
    const char* action;
  } cases[] = {
      {"tray-empty", "tray 1 is empty (TRAY_EMPTY; it takes plain, 80 g/m2, 210 x 297 mm)",
       "refill tray 1", "tray refilled (RESOLVE_SIZE_DETECTION_MISMATCH)"},
      {"output-full", "output stacker is full (OUTPUT_FULL)", "empty output stacker",
       "sheets removed: 2000 from stacker (REMOVE_SHEETS)"},
      {"waste-full", "the punch waste container is full (WASTE_CONTAINER_FULL)",
       "empty the punch waste container", "sheets removed (REMOVE_SHEETS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule);
    RecordingDisplay lines;
    ScriptedOperator decider(true);
    printd::EngineConfig config = Simulator::FastConfig();
    config.schedule.push_back({*printd::ContradictionKindFromName(c.schedule), 2});
    Simulator simulator(config);

    const auto result = SubmitShowing(lines, SmallJob(), decider);

    EXPECT_EQ(result.outcome, Outcome::kDone) << result.message;
    ASSERT_EQ(decider.asked.size(), 1u) << "one contradiction, answered once";
    EXPECT_EQ(decider.asked[0], c.todo);
    EXPECT_THAT(lines.Text(), HasSubstr("contradiction: " + std::string(c.reported)));
    EXPECT_THAT(lines.Text(), HasSubstr("recovered: " + std::string(c.action)));
    EXPECT_THAT(lines.Text(), HasSubstr("event: engine held"));
    EXPECT_THAT(lines.Text(), HasSubstr("event: engine resumed"));
    const std::string log = simulator.LogText();
    EXPECT_THAT(log, HasSubstr("reportRuntimeContradictions(runtimeContradictions=[RuntimeContradiction; "));
    EXPECT_THAT(log, HasSubstr("notifyReconditionAction(reconditionActionType="));
  }
}

TEST_F(Jobs, ATrayThatRunsOutOfSheetsHoldsTheEngineUntilItIsRefilled) {
  printd::EngineConfig config = Simulator::FastConfig();
  // The new list is built before it replaces the old one, so it can still read the media of the
  // default first tray. Tray 4 is then the only tray, and the contradiction has to name it.
  config.trays = {printd::Tray{4, config.trays[0].media, 2, 2}};
  Simulator simulator(config);

  const auto result = Submit(SmallJob(), recovering);

  EXPECT_EQ(result.outcome, Outcome::kDone) << result.message;
  // 6 sheets from a tray of 2: refilled twice.
  EXPECT_EQ(recovering.asked.size(), 2u);
  EXPECT_THAT(display.Text(), HasSubstr("contradiction: tray 4 is empty"));
}

TEST_F(Jobs, AContradictionNobodyRecoversFailsTheJobWithTheReason) {
  printd::EngineConfig config = Simulator::FastConfig();
  config.schedule.push_back({printd::ContradictionKind::kOutputFull, 1});
  Simulator simulator(config);
  ScriptedOperator declining(false);

  const auto result = Submit(SmallJob(), declining);

  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.message,
            "the printer is held (output stacker is full (OUTPUT_FULL)) and the operator declined to recover");
}

TEST_F(Jobs, SheetsOnMediaNoTrayHoldsFailAndSoDoesTheirSet) {
  Simulator simulator(Simulator::FastConfig());
  auto job = SmallJob();
  job.sets = 1;
  job.mediaName = "transparency";

  const auto result = Submit(job, recovering);

  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.message, "the job failed: 3 of 3 sheets and 1 of 1 set could not be printed");
  EXPECT_THAT(display.Text(), HasSubstr("sheet 1 of set 1 failed: the printer did not feed it (NOT_SEPARATED)"));
  EXPECT_THAT(display.Text(), ::testing::ContainsRegex(
                                  "set 1 failed: the printer did not feed it \\(NOT_SEPARATED\\); the interface "
                                  "carries no reason: the server's log tells why \\(it names the set Set#[0-9]+\\)"));
  EXPECT_THAT(simulator.LogText(), HasSubstr("no tray holds media \"transparency\" (the trays: tray 1 plain, tray 2 heavy)"));
}

TEST_F(Jobs, AnOutputThePrinterLacksFailsTheSet) {
  Simulator simulator(Simulator::FastConfig());
  auto job = SmallJob();
  job.output = "basement";
  const auto result = Submit(job, recovering);
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_THAT(simulator.LogText(), HasSubstr("names output \"basement\", which this printer does not have"));
}

// No Simulator is made here, so nothing is registered in the process. This relies on the
// simulators of earlier tests having withdrawn, which their destructor does through Shutdown.
TEST_F(Jobs, WithNoServerTheClientSaysSoAndSubmitsNothing) {
  const auto result = Submit(SmallJob(), recovering);
  EXPECT_EQ(result.outcome, Outcome::kNoServer);
  EXPECT_THAT(result.message, HasSubstr("no print server answered"));
}

// There is no simulator here either: a run that tried to connect first would end as kNoServer, so
// kUsage shows that the job was checked before.
TEST_F(Jobs, AnInconsistentJobIsRefusedBeforeConnecting) {
  auto job = SmallJob();
  job.pagesPerSheet = 1;   // duplex needs two
  const auto result = Submit(job, recovering);
  EXPECT_EQ(result.outcome, Outcome::kUsage);
  EXPECT_THAT(result.message, HasSubstr("a duplex sheet has two pages"));
}

// One sheet takes 2 s at this rate and the limit is 0.4 s, so the message must say 0 of 6 sheets.
TEST_F(Jobs, TheTimeLimitEndsAJobThatCannotFinish) {
  printd::EngineConfig config = printd::DefaultConfig();
  config.pagesPerMinute = 60;   // a second a page: the job needs 12 s
  Simulator simulator(config);

  const auto started = std::chrono::steady_clock::now();
  const auto result = Submit(SmallJob(), recovering, std::chrono::milliseconds(400));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.outcome, Outcome::kTimedOut) << result.message;
  EXPECT_THAT(result.message, HasSubstr("did not finish within the time limit of 0.4 s (0 of 6 sheets printed)"));
  // Well above the 0.4 s limit, to allow for a slow machine, and well below the 12 s of printing,
  // so a run that waited for the job would fail.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(Jobs, AServerThatLeavesDuringTheJobEndsItAsLostWithinBoundedTime) {
  printd::EngineConfig config = printd::DefaultConfig();
  // The 12 pages need 1.2 s, so a shutdown after 0.3 s falls inside the job.
  config.pagesPerMinute = 600;   // 0.1 s a page
  Simulator simulator(config);
  // The thread uses `simulator` by reference. It is declared after the simulator, and its future
  // waits on destruction, so the simulator outlives it even if the test leaves early.
  auto stop = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    simulator.Shutdown();
  });

  const auto started = std::chrono::steady_clock::now();
  const auto result = Submit(SmallJob(), recovering, std::chrono::seconds(20));
  // Waits for Shutdown to return, so the time checked below covers the server's stopping as well
  // as the client's.
  stop.get();

  EXPECT_EQ(result.outcome, Outcome::kConnectionLost) << result.message;
  EXPECT_THAT(result.message, HasSubstr("the server shut down during the job"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Jobs, TheEngineDropsAClientThatVanishesAndServesTheNextOne) {
  printd::EngineConfig config = printd::DefaultConfig();
  config.pagesPerMinute = 600;
  Simulator simulator(config);

  // A client that opens a set of many sheets, then loses its connection.
  {
    auto device = IPrintDevice::Connect();
    auto progress = std::make_shared<submit::JobProgress>(1, 50);
    auto printer = device->registerClient(std::make_shared<submit::DeviceClient>(progress));
    auto monitor = std::make_shared<submit::SetMonitor>(progress, 0);
    auto set = printer->openSet(monitor, SmallJob().SetAttributesFor(0));
    for (int i = 0; i < 50; ++i) {
      auto sheet = set->openSheet(std::make_shared<submit::SheetMonitor>(progress, 0, i),
                                  SmallJob().SheetAttributesFor(0, i), SmallJob().Media());
      sheet->submitPage1(SmallJob().PageFor(0, i, false));
      sheet->submitPage2(SmallJob().PageFor(0, i, true));
    }
    std::dynamic_pointer_cast<PrintDeviceProxy>(device)->GetConnectionHandler()->Close();
  }

  auto job = SmallJob();
  job.sets = 1;
  job.sheetsPerSet = 2;
  const auto started = std::chrono::steady_clock::now();
  const auto result = Submit(job, recovering);

  EXPECT_EQ(result.outcome, Outcome::kDone) << result.message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3))
      << "the vanished client's 50 sheets were not printed first";
  EXPECT_THAT(simulator.LogText(), HasSubstr("a client is gone: dropped 1 set and"));
}

TEST(JobDescription, MediaSizesAreNamesOrWidthByLengthInMillimetres) {
  const struct {
    const char* text;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"A4", std::make_pair(210, 297)}, {"letter", std::make_pair(216, 279)}, {"a3", std::make_pair(297, 420)},
      {"100x150", std::make_pair(100, 150)}, {"100x", std::nullopt},        {"x150", std::nullopt},
      {"0x10", std::nullopt},               {"10x10mm", std::nullopt},      {"huge", std::nullopt},
  };
  // The whole text has to fit: a missing side, a zero side or a trailing "mm" gives no size at
  // all, not a partial one.
  for (const auto& c : cases) EXPECT_EQ(submit::MediaSizeFromText(c.text), c.size) << c.text;
}

}  // namespace
