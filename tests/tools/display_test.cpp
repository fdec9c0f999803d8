// The progress display: plain lines only when something changed, and a bar
// redrawn in place on a terminal that survives lines printed in between.
#include "submit/progress_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using submit::JobProgress;
using ::testing::HasSubstr;

JobProgress::Counts Counts(int printed, int delivered) {
  JobProgress::Counts counts;
  counts.sheetsTotal = 4;
  counts.setsTotal = 2;
  counts.sheetsPrinted = printed;
  counts.setsDelivered = delivered;
  return counts;
}

TEST(PlainProgress, WritesALineOnlyWhenTheCountsChange) {
  std::ostringstream out;
  const auto display = submit::MakeProgressDisplay(out, false);
  display->Show(Counts(0, 0));
  display->Show(Counts(0, 0));
  display->Show(Counts(2, 1));
  display->Line("contradiction: tray 1 is empty");
  // The line in between does not bring the unchanged counts out again, and Finish adds nothing of
  // its own here.
  display->Show(Counts(2, 1));
  display->Finish();
  EXPECT_EQ(out.str(),
            "progress: 0/4 sheets printed, 0/2 sets delivered\n"
            "progress: 2/4 sheets printed, 1/2 sets delivered\n"
            "contradiction: tray 1 is empty\n");
}

TEST(TerminalProgress, RedrawsTheBarInPlaceAndAfterEachLine) {
  std::ostringstream out;
  const auto display = submit::MakeProgressDisplay(out, true);
  display->Show(Counts(2, 0));
  display->Line("recovered: REMOVE_SHEETS");
  display->Finish();
  // `\r` returns to the first column and `\033[K` clears to the end of the line. Of the 30 places,
  // 2 of 4 sheets fill 30 * 2 / 4 = 15.
  const std::string bar = "\r\033[K[###############---------------] 2/4 sheets  0/2 sets";
  // The text replaces the bar and ends its line, the bar is drawn again below it, and Finish adds
  // the newline that ends it.
  EXPECT_EQ(out.str(), bar + "\r\033[Krecovered: REMOVE_SHEETS\n" + bar + "\n");
}

TEST(TerminalProgress, KeepsTheBarOnScreenAboveAQuestion) {
  std::ostringstream out;
  const auto display = submit::MakeProgressDisplay(out, true);
  display->Show(Counts(2, 0));
  display->Interrupt();
  out << "The printer waits. To go on: refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH). Done? [Y/n] ";
  const std::string bar = "\r\033[K[###############---------------] 2/4 sheets  0/2 sets";
  EXPECT_EQ(out.str(), bar + "\nThe printer waits. To go on: refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH). Done? [Y/n] ")
      << "the bar's line ends where it is, and the question goes below it";
}

}  // namespace
