#include "submit/progress_display.h"

#include <sstream>

namespace submit {
namespace {

std::string Summary(const JobProgress::Counts& c) {
  std::ostringstream out;
  out << c.sheetsPrinted << "/" << c.sheetsTotal << " sheets printed, " << c.setsDelivered << "/" << c.setsTotal
      << " sets delivered";
  if (c.sheetsFailed + c.setsFailed > 0) out << ", " << c.sheetsFailed << " sheets and " << c.setsFailed << " sets failed";
  return out.str();
}

bool operator==(const JobProgress::Counts& a, const JobProgress::Counts& b) {
  return a.sheetsPrinted == b.sheetsPrinted && a.sheetsFailed == b.sheetsFailed &&
         a.setsDelivered == b.setsDelivered && a.setsFailed == b.setsFailed && a.sheetsTotal == b.sheetsTotal;
}

// One line per change: "progress: 3/8 sheets printed, 0/2 sets delivered".
class PlainDisplay : public ProgressDisplay {
 public:
  explicit PlainDisplay(std::ostream& out) : out_(out) {}
  void Show(const JobProgress::Counts& counts) override {
    // shown_ makes the first call print even when its counts equal the initial last_.
    if (shown_ && counts == last_) return;
    shown_ = true;
    last_ = counts;
    out_ << "progress: " << Summary(counts) << '\n' << std::flush;
  }
  void Line(const std::string& text) override { out_ << text << '\n' << std::flush; }
  void Interrupt() override {}
  void Finish() override {}

 private:
  std::ostream& out_;
  bool shown_ = false;
  JobProgress::Counts last_;
};

// "[##########----------]  10/20 sheets  1/2 sets", redrawn in place.
class TerminalDisplay : public ProgressDisplay {
 public:
  explicit TerminalDisplay(std::ostream& out) : out_(out) {}
  void Show(const JobProgress::Counts& counts) override {
    last_ = counts;
    constexpr int kWidth = 30;
    const int total = counts.sheetsTotal > 0 ? counts.sheetsTotal : 1;
    const int filled = (counts.sheetsPrinted + counts.sheetsFailed) * kWidth / total;
    std::ostringstream bar;
    bar << "\r\033[K[" << std::string(static_cast<std::size_t>(filled), '#')
        << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << counts.sheetsPrinted << "/"
        << counts.sheetsTotal << " sheets  " << counts.setsDelivered << "/" << counts.setsTotal << " sets";
    if (counts.sheetsFailed + counts.setsFailed > 0) bar << "  (" << counts.sheetsFailed + counts.setsFailed << " failed)";
    out_ << bar.str() << std::flush;
    drawn_ = true;
  }
  void Line(const std::string& text) override {
    out_ << "\r\033[K" << text << '\n';
    if (drawn_) Show(last_);
    out_ << std::flush;
  }
  // The bar stays on screen, and the question goes on the line below it.
  void Interrupt() override {
    if (drawn_) out_ << '\n' << std::flush;
    drawn_ = false;
  }
  void Finish() override {
    if (drawn_) out_ << '\n' << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& out_;
  bool drawn_ = false;
  JobProgress::Counts last_;
};

}  // namespace

std::unique_ptr<ProgressDisplay> MakeProgressDisplay(std::ostream& out, bool terminal) {
  if (terminal) return std::make_unique<TerminalDisplay>(out);
  return std::make_unique<PlainDisplay>(out);
}

}  // namespace submit
