/*
 * Starts and controls the child processes of the socket tests and manages their temporary
 * directories. A Peer is tied to its child by two pipes: closing the input pipe asks the child to
 * end, and the output pipe is read into a buffer that WaitForLine cuts into lines. Finish and Kill
 * both reap the child through WaitFor and then clear pid_, so a process id is not signalled after
 * it has been reaped.
 */
#include "process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace socket_test {
namespace {

// Waits for `pid` at most `timeout`; its status, or -1.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137, as in a shell.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Peer::Peer(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const std::string& program) {
  std::vector<std::string> args{program.empty() ? std::string(SOCKET_PEER_PATH) : program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& extra : environment) {
      // Compares the name including its '=': an extra "A=1" replaces "A=2" but leaves "AB=2"
      // alone.
      replaced = replaced || text.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
    }
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  // Everything the child needs is made before fork: it only execs.
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these ends out of other peers, where a stray copy of the write end would keep
  // this child's input open. The copies dup2 makes on 0 and 1 lose the flag and survive the exec.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(toChild[0]);
  // While the parent held this end, reading would never report that the child is gone.
  close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
}

Peer::~Peer() {
  // After a timeout Finish leaves pid_ set, so Kill still has a process to act on.
  if (pid_ > 0 && Finish(std::chrono::milliseconds(5000)) < 0) Kill();
  if (output_ >= 0) close(output_);
}

std::string Peer::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Uses up buffered lines first: with "ready", "blocked" and a partial "blo" buffered, a wait
    // for "blocked" drops the first, returns the second and keeps the rest.
    for (std::size_t end; (end = buffered_.find('\n')) != std::string::npos;) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return {};
    pollfd wait{output_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char bytes[512];
    const ssize_t got = read(output_, bytes, sizeof bytes);
    if (got <= 0) return {};
    buffered_.append(bytes, static_cast<std::size_t>(got));
  }
}

void Peer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitFor(pid_, std::chrono::milliseconds(10000));
  pid_ = -1;
  if (input_ >= 0) close(input_);
  input_ = -1;
}

int Peer::Finish(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (input_ >= 0) close(input_);
  input_ = -1;
  const int status = WaitFor(pid_, timeout);
  if (status >= 0) pid_ = -1;
  return status;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/socktest-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes symbolic links without following them.
  nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

int RunInChild(void (*body)(void*), void* argument, std::chrono::milliseconds timeout) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body(argument);
    _exit(0);
  }
  const int status = WaitFor(pid, timeout);
  // The second wait only reaps the killed child; the caller still gets -1.
  if (status < 0) {
    kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::milliseconds(10000));
  }
  return status;
}

}  // namespace socket_test
