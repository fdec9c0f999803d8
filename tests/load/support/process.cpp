/*
 * Starts a program with pipes on its standard input and output and drives it from a single thread,
 * without a reader in the background. Output is therefore read only while a caller waits, for a
 * line or for the end of the child; both ways lead through one bounded read that cuts the bytes
 * into lines. A descriptor of -1 means closed, and a status of -1 means not yet reaped, and the
 * methods test these before they touch a descriptor or the process id.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hardening {

namespace {

// An entry without '=' is taken whole, as find then returns npos.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started later. A copy of the writing end held
  // by another child would keep this one from seeing end of file after CloseInput. The dup2
  // actions below clear the flag on descriptors 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& extra : environment) replaced = replaced || NameOf(extra) == NameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of `args` and `env`, which must not change until the spawn
  // is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here too; with out[1] still open in this process, reading would
  // never reach end of file.
  close(in[0]);
  close(out[1]);
  // posix_spawn returns the error number itself. The destructor does not run after a throwing
  // constructor, so the remaining ends are closed here.
  if (failed != 0) {
    close(in[1]);
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
  input_ = in[1];
  output_ = out[0];
}

Child::~Child() {
  CloseInput();
  if (Running() && Wait(std::chrono::milliseconds(2000)) < 0) Kill();
  if (output_ >= 0) close(output_);
}

// True when bytes came or the time ran out, false when the output is closed or polling failed.
// Callers tell the last two apart by output_.
bool Child::ReadSome(std::chrono::milliseconds timeout) {
  if (output_ < 0) return false;
  pollfd ready{output_, POLLIN, 0};
  const int n = poll(&ready, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return n == 0;
  char buffer[4096];
  const ssize_t got = read(output_, buffer, sizeof buffer);
  if (got <= 0) {
    if (got < 0 && errno == EINTR) return true;
    close(output_);
    output_ = -1;
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(got));
  // A read can end in the middle of a line: "rea" followed by "dy\nco" yields the line "ready" and
  // leaves "co" in partial_ for the next read.
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return true;
}

std::string Child::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each line is looked at once: those passed over here are not matched by a later call. The
    // scan comes before the time check, so a line that arrived with the last read is still found.
    while (consumed_ < lines_.size()) {
      const std::string& line = lines_[consumed_++];
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return {};
    if (!ReadSome(std::min(left, std::chrono::milliseconds(100))) && output_ < 0) {
      continue;   // output closed: hand out what is left, then give up
    }
  }
}

void Child::Tell(const std::string& line) {
  if (input_ < 0) return;
  const std::string text = line + "\n";
  // The child may be gone: a broken pipe must not end this process.
  signal(SIGPIPE, SIG_IGN);
  const ssize_t written = write(input_, text.data(), text.size());
  (void)written;
}

void Child::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void Child::Reap(bool block) {
  // Once reaped, the id may belong to another process, so it is not waited for again.
  if (pid_ <= 0 || status_ >= 0) return;
  int raw = 0;
  const pid_t done = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (done != pid_) return;
  // An exit code of 3 stays 3; an end by SIGKILL (9) becomes 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (status_ < 0) {
    Reap(false);
    if (status_ >= 0) break;
    if (std::chrono::steady_clock::now() >= until) return -1;
    // Reading goes on during the wait, because a child blocked on a full pipe could not end.
    if (output_ >= 0) {
      ReadSome(std::chrono::milliseconds(20));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The child has ended, but its last lines may still be in the pipe; they are read so that
  // Lines() is complete.
  while (output_ >= 0 && ReadSome(std::chrono::milliseconds(0))) {
  }
  return status_;
}

void Child::Kill() {
  // A reaped child is left alone, as its id may be in use again. The blocking reap is short, since
  // SIGKILL cannot be caught or ignored.
  if (pid_ <= 0 || status_ >= 0) return;
  kill(pid_, SIGKILL);
  Reap(true);
}

TempDir::TempDir() {
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char pattern[] = "/tmp/korvel-hardening-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks after the colon and stops before the unit. A process that is gone
    // has no such line, which gives -1.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace hardening
