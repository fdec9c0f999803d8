#include "submit/operator.h"

#include <cctype>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace submit {

using namespace vemra::iface::Korvel;

namespace {

class AutoRecover : public Operator {
 public:
  std::optional<ReconditionActionType> Decide(const std::string&, ReconditionActionType fitting,
                                              const std::function<bool()>&, std::string&) override {
    return fitting;
  }
};

class TerminalOperator : public Operator {
 public:
  TerminalOperator(int input, std::ostream& prompt, ProgressDisplay& display)
      : input_(input), terminal_(::isatty(input) == 1), prompt_(prompt), display_(display) {}

  std::optional<ReconditionActionType> Decide(const std::string& todo, ReconditionActionType fitting,
                                              const std::function<bool()>& keepAsking, std::string& why) override {
    display_.Interrupt();
    prompt_ << "The printer waits. To go on: " << todo << ". Done? [Y/n] " << std::flush;
    std::string line;
    for (;;) {
      if (!keepAsking()) {
        prompt_ << '\n' << std::flush;
        why = "no answer in time";
        return std::nullopt;
      }
      pollfd wait{input_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      char c = 0;
      const ssize_t got = ::read(input_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        prompt_ << '\n' << std::flush;
        why = terminal_ ? "standard input was closed, so nobody can answer"
                        : "nobody can answer: standard input is not a terminal and has ended";
        why += " (--auto-recover answers each contradiction with the action that resolves it)";
        return std::nullopt;
      }
      if (c != '\n') {
        line += c;
        continue;
      }
      std::string answer;
      for (char a : line) {
        if (!std::isspace(static_cast<unsigned char>(a))) answer += static_cast<char>(std::tolower(a));
      }
      line.clear();
      if (answer.empty() || answer == "y" || answer == "yes") return fitting;
      if (answer == "q" || answer == "quit") {
        why = "the operator gave the job up";
        return std::nullopt;
      }
      if (answer == "n" || answer == "no") {
        prompt_ << "Then answer y once it is done (q gives the job up): " << std::flush;
      } else {
        prompt_ << "Please answer y (done), n (not yet) or q (give the job up): " << std::flush;
      }
    }
    why = "standard input cannot be read";
    return std::nullopt;
  }

 private:
  const int input_;
  const bool terminal_;
  std::ostream& prompt_;
  ProgressDisplay& display_;
};

}  // namespace

std::unique_ptr<Operator> MakeAutoRecover() { return std::make_unique<AutoRecover>(); }

std::unique_ptr<Operator> MakeTerminalOperator(int input, std::ostream& prompt, ProgressDisplay& display) {
  return std::make_unique<TerminalOperator>(input, prompt, display);
}

}  // namespace submit
