// Running the programs under test as child processes, each bounded in time.
//
// A child's standard output and error are collected through pipes (error
// after output, each in order); a child that outlives its time limit is
// killed (by its own process id, nothing else) and reported as timed out.
// Environment settings are added to the test's own environment.
#ifndef KORVEL_TESTS_TOOLS_SUBPROCESS_H
#define KORVEL_TESTS_TOOLS_SUBPROCESS_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tools_test {

struct Finished {
  int exitCode = -1;   // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool timedOut = false;
  std::string out, err;
  std::string All() const { return out + err; }
};

using Environment = std::map<std::string, std::string>;

// A running child. Destroying it kills the child if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& environment = {}, bool stdinFromPipe = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Collects output until the child has printed `text` (on either stream) or
  // `timeout` passes; true when it did.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Writes to the child's standard input (when made with stdinFromPipe); closing ends it.
  void WriteInput(const std::string& text);
  void CloseInput();
  // Waits for the end; kills the child after `timeout`.
  Finished Wait(std::chrono::milliseconds timeout);
  std::string OutputSoFar() const { return out_ + err_; }

 private:
  void Pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  Finished finished_;
};

// Runs a program to its end, at most `timeout`.
Finished RunProgram(const std::vector<std::string>& argv, const Environment& environment = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tools_test

#endif  // KORVEL_TESTS_TOOLS_SUBPROCESS_H
