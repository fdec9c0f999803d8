// Helpers of the socket tests: a peer program in a process of its own, and a
// temporary directory for addresses.
#ifndef KORVEL_TESTS_SOCKET_PROCESS_H
#define KORVEL_TESTS_SOCKET_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace socket_test {

// socket_peer (see peer_main.cpp) running in a child process. The destructor
// closes its standard input, gives it a moment to end, then kills it.
class Peer {
 public:
  // `environment`: NAME=VALUE entries added to (or replacing) the test's own.
  // `program`: another peer program than socket_peer.
  explicit Peer(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                const std::string& program = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next line the peer printed that starts with `prefix`; empty when none
  // came within `timeout` (lines before it are skipped).
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  void Kill();
  // Closes its standard input and waits (bounded) for it to end; its exit status, or -1.
  int Finish(std::chrono::milliseconds timeout);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// A directory under /tmp that goes away with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Address(const std::string& name = "test.socket") const { return "unix:" + path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs `body` in a forked child and returns its exit status (or -1 when it
// did not end within `timeout`, after killing it). The child calls only
// async-signal-safe functions when `body` does.
int RunInChild(void (*body)(void*), void* argument, std::chrono::milliseconds timeout);

}  // namespace socket_test

#endif  // KORVEL_TESTS_SOCKET_PROCESS_H
