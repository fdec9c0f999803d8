// Other processes for the tests: programs started as children with pipes on
// all three standard streams, read with bounded waits and ended by their own
// process id only; a function run in a forked child; a private temporary
// directory; and what /proc tells about a process (memory, descriptors,
// threads, processor time) for tests of leaks and idle cost between
// processes.
#ifndef KORVEL_TESTS_SUPPORT_PROCESS_H
#define KORVEL_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// NAME=VALUE entries added to (or replacing) this process's own environment;
// an entry NAME without a value leaves that variable out.
using Environment = std::vector<std::string>;

// How a child ended, and everything it wrote.
struct Finished {
  int exitCode = -1;   // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  bool timedOut = false;   // it outlived the wait and was killed
  std::string out, err;
  std::string All() const { return out + err; }
  // "exit code 3", "signal 9", "killed after the time limit", for messages.
  std::string Describe() const;
};

// A program running in a child process. Its standard output and error are
// read all the time by a thread of this object, so a child never blocks on
// a full pipe whatever the test does meanwhile; what it writes to standard
// error is also copied, line by line and marked with its name and process
// id, to this process's standard error, so that what a failing child says
// (a sanitizer's report, a report of the runtime) shows in the test's log.
//
// Every signal goes to the child's own process id, and only while it has
// not been reaped. Destroying the object closes the child's input, gives
// it a moment to end by itself, then kills it.
class Child {
 public:
  // Throws std::runtime_error when the program cannot be started.
  Child(const std::string& program, const std::vector<std::string>& arguments = {},
        const Environment& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard output that starts with `prefix`; the lines
  // before it are passed over (they stay in Lines()), and a later wait
  // starts after it. Empty when none came within `timeout` or the child
  // closed its output (every line so far has then been passed over).
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every whole line of standard output so far.
  std::vector<std::string> Lines() const;
  // True once `text` stands anywhere in what the child wrote (output, then
  // error); false when it did not within `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Standard output so far, then standard error so far.
  std::string OutputSoFar() const;

  // Writes to the child's standard input; a child that has gone raises no
  // SIGPIPE here. Closing the input lets the child read end of file.
  void WriteInput(const std::string& text);
  void CloseInput();

  // Waits up to `timeout` for the child to end, killing it after that, and
  // returns how it ended with everything it wrote. Once ended, returns the
  // same again.
  Finished Wait(std::chrono::milliseconds timeout);
  void Signal(int signal);
  // SIGKILL, then reaps it.
  void Kill();

 private:
  void ReadOutput(int output, int errors, int wake);
  void Append(bool isError, const char* bytes, std::size_t size);
  void StopReading();

  std::string name_;
  pid_t pid_ = -1;
  int input_ = -1;
  int wake_ = -1;   // writing end of the pipe that stops the reading thread
  bool reaped_ = false;   // only the owning thread reaps
  Finished finished_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;            // guarded by mutex_
  std::string partialOut_, partialErr_;
  std::vector<std::string> lines_;   // guarded by mutex_
  std::size_t consumed_ = 0;         // lines already passed by WaitForLine
  bool outputEnded_ = false;         // both streams are at end of file; guarded by mutex_
  std::thread reader_;
};

// Runs a program to its end, at most `timeout`, with an empty standard input.
Finished RunProgram(const std::string& program, const std::vector<std::string>& arguments = {},
                    const Environment& environment = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs `body` in a forked child and returns its exit status (or -1 when it
// did not end within `timeout`, after killing it). The child calls only
// async-signal-safe functions when `body` does.
int RunInChild(void (*body)(void*), void* argument, std::chrono::milliseconds timeout);

// A private directory under $TMPDIR, or /tmp when it is unset or too long
// for a socket's path inside (a socket's path has a small limit), removed
// with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // "unix:<dir>/<name>", an address for the socket transport.
  std::string Address(const std::string& name = "test.socket") const { return "unix:" + path_ + "/" + name; }

 private:
  std::string path_;
};

// What /proc says about process `pid`; -1 (or a negative duration) when it
// cannot be read, e.g. because the process has gone.
// The resident set size in KiB.
long ResidentKib(pid_t pid);
// The number of open file descriptors.
int OpenDescriptors(pid_t pid);
// The number of threads.
int ThreadCount(pid_t pid);
// Processor time used so far, user and system, all threads.
std::chrono::microseconds CpuTime(pid_t pid);

}  // namespace test_support

#endif  // KORVEL_TESTS_SUPPORT_PROCESS_H
