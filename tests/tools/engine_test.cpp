// The simulator's engine model on its own, without connections: when a sheet
// is ready to print, which contradictions arise from the model, and that only
// the fitting recondition action releases a held engine.
#include "printd/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace vemra::iface::Korvel;
using printd::ContradictionKind;
using printd::DeviceEvent;
using printd::Engine;
using printd::EngineConfig;
using printd::Side;
using ::testing::ElementsAre;

// Records what the engine reports, and lets a test wait for it.
class Recorder : public printd::EngineObserver {
 public:
  void OnEvent(DeviceEvent event) override { Add("event " + std::to_string(static_cast<int>(event))); }
  // All contradictions of one report go into one line, so a wait for `held: X` matches a report of
  // X alone.
  void OnContradictions(const RuntimeContradictionList& list) override {
    std::string text = "held:";
    for (RuntimeContradiction c : list) text += " " + ToString(c.getRuntimeContradiction());
    Add(text);
  }
  void OnReconditioned(const ReconditionActionList& list) override {
    std::string text = "reconditioned:";
    for (ReconditionAction a : list) text += " " + ToString(a.getReconditionAction());
    Add(text);
  }

  // Called from the engine's callbacks as well as from test code, so `lines_` is touched only with
  // the lock held.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  // Waits (at most 5 s) until `line` has been recorded.
  bool WaitFor(const std::string& line) {
    // Lines are kept, so one recorded before the wait starts is found at once. It also means that
    // waiting twice for the same text does not wait for a second occurrence; WaitForCount is for
    // that.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Hands out a copy, so callers can go through it while the engine adds more.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Waits (at most 5 s) until `count` lines start with `prefix`.
  bool WaitForCount(const std::string& prefix, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls without holding the lock: Count takes it through Lines, and a std::mutex must not be
    // locked twice by one thread.
    while (Count(prefix) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    // rfind from position 0 tests for a prefix, so `sheet` counts both printed and failed sheets
    // but not `set delivered`.
    for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class EngineModel : public ::testing::Test {
 protected:
  void Start(EngineConfig config) {
    // 60000 pages a minute is 1 ms a page, which keeps the tests short and makes their 50 ms
    // pauses long enough for a sheet that should not print to show up.
    config.pagesPerMinute = 60000;
    engine = std::make_unique<Engine>(std::move(config), log);
    // Set before Start so that the first events are not missed.
    engine->SetObserver(recorder);
    engine->Start();
  }
  void TearDown() override {
    // Null when a test never called Start; this is also run by hand between the cases of the model
    // test.
    if (engine) engine->Stop(std::chrono::seconds(2));
  }

  // One set of `sheets` duplex sheets; each sheet's outcome is recorded as
  // "sheet N printed" or "sheet N failed".
  std::uint64_t OpenSet(int sheets, bool punched = false, bool withPages = true, std::string output = "") {
    // The set is returned still open: the caller has to close it with CloseSet. Callbacks return
    // true to say that their owner is still there; the last test returns false.
    printd::SetOrder set;
    set.output = std::move(output);
    set.delivered = [this](const CompleteResult&) {
      recorder->Add("set delivered");
      return true;
    };
    set.failed = [this](FailedResult) {
      recorder->Add("set failed");
      return true;
    };
    const std::uint64_t id = engine->OpenSet(std::move(set));
    for (int i = 1; i <= sheets; ++i) {
      printd::SheetOrder sheet;
      sheet.mediaName = "plain";
      sheet.plexity = PLEXITY_DUPLEX;
      sheet.punched = punched;
      // `i` is copied, as the callback can run after the loop has moved on.
      sheet.printed = [this, i](const CompleteResult&) {
        recorder->Add("sheet " + std::to_string(i) + " printed");
        return true;
      };
      sheet.failed = [this, i](FailedResult reason) {
        recorder->Add("sheet " + std::to_string(i) + " failed " + ToString(reason));
        return true;
      };
      const std::uint64_t sheetId = engine->AddSheet(id, std::move(sheet));
      if (withPages) {
        engine->AddPage(sheetId, Side::kFront, false);
        engine->AddPage(sheetId, Side::kBack, false);
      }
      lastSheet = sheetId;
    }
    return id;
  }

  // The order matters: `log` is built on `logText`, and as members go in reverse, the engine is
  // destroyed before the recorder and the log it uses.
  std::ostringstream logText;
  std::shared_ptr<printd::Log> log = std::make_shared<printd::Log>(printd::Log::kJobs, logText);
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Engine> engine;
  std::uint64_t lastSheet = 0;
};

TEST_F(EngineModel, ASheetWaitsForItsPagesUntilTheSetEnds) {
  Start(printd::DefaultConfig());
  const auto set = OpenSet(1, false, /*withPages=*/false);
  engine->AddPage(lastSheet, Side::kFront, false);   // the back page is still to come
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->Count("sheet"), 0) << "a duplex sheet with one page is not printed yet";

  engine->CloseSet(set, nullptr, nullptr);   // no more pages will come: print what it has
  EXPECT_TRUE(recorder->WaitFor("sheet 1 printed"));
  EXPECT_TRUE(recorder->WaitFor("set delivered"));
}

TEST_F(EngineModel, OnlyTheFittingActionReleasesAHeldEngine) {
  Start(printd::DefaultConfig());
  engine->Raise(ContradictionKind::kOutputFull);
  // Waits for the hold before any sheet is queued, so none can be fed first.
  ASSERT_TRUE(recorder->WaitFor("held: RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL"));
  const auto set = OpenSet(2);
  engine->CloseSet(set, nullptr, nullptr);

  engine->Recondition(RECONDITIONACTIONTYPE_REPLACE_JAMMED_SHEETS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One line from Raise and one in answer to the wrong action.
  EXPECT_EQ(recorder->Count("held:"), 2) << "a wrong action is answered with what still holds the engine";
  EXPECT_EQ(recorder->Count("sheet"), 0) << "nothing is fed while held";

  engine->Recondition(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  EXPECT_TRUE(recorder->WaitFor("reconditioned: RECONDITIONACTIONTYPE_REMOVE_SHEETS"));
  EXPECT_TRUE(recorder->WaitFor("set delivered"));
  EXPECT_TRUE(recorder->WaitFor("event 4")) << "resumed";
}

TEST_F(EngineModel, TheModelRunsOutOfPaperOutputRoomAndWasteRoom) {
  const struct {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*shape)(EngineConfig&);
    bool punched;
    const char* held;
    ReconditionActionType fix;
  } cases[] = {
      {"a tray of 3 sheets", [](EngineConfig& c) { c.trays[0].sheets = c.trays[0].capacity = 3; }, false,
       "held: RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY", RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH},
      {"an output of 4 sheets", [](EngineConfig& c) { c.outputs[0].capacity = 4; }, false,
       "held: RUNTIMECONTRADICTIONTYPE_OUTPUT_FULL", RECONDITIONACTIONTYPE_REMOVE_SHEETS},
      {"room for 3 punched sheets", [](EngineConfig& c) { c.punchWasteCapacity = 3; }, true,
       "held: RUNTIMECONTRADICTIONTYPE_WASTE_CONTAINER_FULL", RECONDITIONACTIONTYPE_REMOVE_SHEETS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the engine of the previous case; in the first case there is none. The new recorder
    // then starts every count at zero.
    TearDown();
    recorder = std::make_shared<Recorder>();
    EngineConfig config = printd::DefaultConfig();
    c.shape(config);
    Start(config);
    // Two sets of 3 sheets: the first fits, the second meets the limit.
    for (int s = 0; s < 2; ++s) engine->CloseSet(OpenSet(3, c.punched), nullptr, nullptr);
    // The first set uses 3 of each limit: that leaves no paper, 1 place in the output or no room
    // for punched sheets, too little for the second set of 3.
    ASSERT_TRUE(recorder->WaitFor(c.held));
    EXPECT_EQ(recorder->Count("set delivered"), 1) << "held before the second set reaches its output";
    engine->Recondition(c.fix);
    EXPECT_TRUE(recorder->WaitForCount("set delivered", 2));
    // One line for each of the 2 * 3 sheets: the hold neither lost a sheet nor reported one twice.
    EXPECT_EQ(recorder->Count("sheet"), 6);
    EXPECT_EQ(recorder->Count("held:"), 1);
  }
}

TEST_F(EngineModel, SheetsForMediaNoTrayHoldsFailWithoutHoldingTheEngine) {
  Start(printd::DefaultConfig());
  printd::SetOrder order;
  order.failed = [this](FailedResult reason) {
    recorder->Add("set failed " + ToString(reason));
    return true;
  };
  const auto set = engine->OpenSet(std::move(order));
  printd::SheetOrder sheet;
  // No tray of the default configuration holds this medium, so waiting for a refill would not
  // help: the sheet fails, and the set then fails for the same reason.
  sheet.mediaName = "vellum";
  sheet.failed = [this](FailedResult reason) {
    recorder->Add("sheet failed " + ToString(reason));
    return true;
  };
  engine->AddSheet(set, std::move(sheet));
  engine->CloseSet(set, nullptr, nullptr);
  EXPECT_TRUE(recorder->WaitFor("sheet failed FAILEDRESULT_NOT_SEPARATED"));
  EXPECT_TRUE(recorder->WaitFor("set failed FAILEDRESULT_NOT_SEPARATED"));
  EXPECT_EQ(recorder->Count("held:"), 0);
}

TEST_F(EngineModel, AnOwnerWhoseCallbacksFindItGoneLosesItsQueuedWork) {
  Start(printd::DefaultConfig());
  static const int kOwner = 0;
  printd::SetOrder order;
  order.owner = &kOwner;
  const auto set = engine->OpenSet(std::move(order));
  for (int i = 0; i < 20; ++i) {
    printd::SheetOrder sheet;
    sheet.plexity = PLEXITY_FRONTPLEX;
    sheet.printed = [this](const CompleteResult&) {
      recorder->Add("printed for a gone owner");
      return false;   // the owner is gone
    };
    engine->AddPage(engine->AddSheet(set, std::move(sheet)), Side::kFront, false);
  }
  engine->CloseSet(set, nullptr, nullptr);
  ASSERT_TRUE(recorder->WaitFor("printed for a gone owner"));
  ASSERT_TRUE(recorder->WaitFor("event 2")) << "idle";
  EXPECT_EQ(recorder->Count("printed for a gone owner"), 1) << "the other 19 sheets were dropped";
  // The engine may print the first sheet while the test is still queueing the
  // rest, so how many were queued when the owner was found gone varies; those
  // added later are refused, and none is printed.
  EXPECT_THAT(logText.str(), ::testing::ContainsRegex("a client is gone: dropped 1 set and [0-9]+ queued sheets?"));
}

}  // namespace
