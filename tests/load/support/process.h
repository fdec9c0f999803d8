// Child processes for the load and fault tests: a program started with
// pipes on its standard input and output, read line by line with bounded
// waits, and ended by its own id only.
#ifndef KORVEL_TESTS_LOAD_SUPPORT_PROCESS_H
#define KORVEL_TESTS_LOAD_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hardening {

class Child {
 public:
  // Starts `program` with `arguments`; `environment` holds NAME=VALUE
  // entries added to (or replacing) this process's own. Throws
  // std::runtime_error when the program cannot be started.
  Child(const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment = {});
  // Ends the child: closes its input, waits a moment, then kills it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line the child wrote that starts with `prefix` (lines before it
  // are kept in Lines()); empty when none came within `timeout` or the child
  // closed its output.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  // Writes a line to the child's input.
  void Tell(const std::string& line);
  // Closes the child's input (it reads end of file).
  void CloseInput();
  // Waits up to `timeout` for the child to end, reading what it writes
  // meanwhile; its exit code, 128 + the signal that ended it, or -1 when it
  // did not end in time (it is then still running).
  int Wait(std::chrono::milliseconds timeout);
  // SIGKILL, then reaps it.
  void Kill();
  bool Running() const { return pid_ > 0 && status_ < 0; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  void Reap(bool block);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t consumed_ = 0;   // lines already handed out by WaitForLine
};

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // "unix:<dir>/<name>", an address for the socket transport.
  std::string Address(const std::string& name = "korvel.socket") const { return "unix:" + path_ + "/" + name; }

 private:
  std::string path_;
};

// The resident set size of process `pid` in KiB, from /proc; -1 if unknown.
long ResidentKib(pid_t pid);

}  // namespace hardening

#endif  // KORVEL_TESTS_LOAD_SUPPORT_PROCESS_H
