/*
 * Starts a program with fork and execve, collects its output and error through pipes, and ends it
 * when its time is up. Pump moves what has arrived into out_ and err_; WaitForOutput and Wait call
 * it in their loops, so a child that prints a lot is not stuck on a full pipe while they wait.
 * Once Wait has collected the exit status it sets reaped_, and from then on the process id is not
 * used again, because the system may give it to another process.
 */
#include "subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools_test {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these ends out of other children, where a stray write end would hold off the
// end of output. The copies made by dup2 do not inherit the flag.
void Pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Environment& environment, bool stdinFromPipe) {
  // Everything the child needs is made here, before the fork: after it, in a
  // process that has threads, only async-signal-safe calls are allowed.
  std::vector<std::string> variables;
  // A setting replaces an inherited variable of the same name: with A=1 inherited and A=2 given,
  // only A=2 is passed on.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (environment.count(variable.substr(0, variable.find('='))) == 0) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers lead into the strings, so `variables` must not change from here on.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  for (std::string& arg : arguments) args.push_back(arg.data());
  args.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  int out[2], err[2], in[2] = {-1, -1};
  Pipe(out);
  Pipe(err);
  if (stdinFromPipe) Pipe(in);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // In the child: only async-signal-safe calls until exec.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::dup2(stdinFromPipe ? in[0] : null, STDIN_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(null);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (stdinFromPipe) {
    ::close(in[0]);
    inFd_ = in[1];
  }
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {outFd_, errFd_, inFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::Signal(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

void Child::WriteInput(const std::string& text) {
  if (inFd_ >= 0 && ::write(inFd_, text.data(), text.size()) < 0) {
    // The child may already be gone; the test sees that in its output.
  }
}

void Child::CloseInput() {
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

void Child::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A timeout and an error such as an interrupted poll both just return; the callers' loops try
  // again.
  if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    // A closed stream has descriptor -1, which poll skips. POLLHUP counts too, because only a read
    // of 0 bytes reveals the end.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (OutputSoFar().find(text) == std::string::npos) {
    // Gives up early when both streams have ended, as no more text can come.
    if (Clock::now() >= deadline || (outFd_ < 0 && errFd_ < 0)) return false;
    Pump(std::chrono::milliseconds(20));
  }
  return true;
}

Finished Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return finished_;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    Pump(std::chrono::milliseconds(20));
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      finished_.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  reaped_ = true;
  // What the child wrote before it ended.
  while (outFd_ >= 0 || errFd_ >= 0) Pump(std::chrono::milliseconds(50));
  // After a kill for time, exitCode stays -1 and signal is SIGKILL.
  if (WIFEXITED(status)) finished_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished_.signal = WTERMSIG(status);
  finished_.out = out_;
  finished_.err = err_;
  return finished_;
}

Finished RunProgram(const std::vector<std::string>& argv, const Environment& environment,
             std::chrono::milliseconds timeout) {
  Child child(argv, environment);
  return child.Wait(timeout);
}

}  // namespace tools_test
