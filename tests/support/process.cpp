#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// Waits for `pid` at most `timeout`; its status (the exit code, or 128 + the
// signal that ended it), or -1.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if ((done < 0 && errno != EINTR) || Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One write for all the lines, so that those of other writers do not cut into them.
void Show(const std::string& text) {
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string Finished::Describe() const {
  if (timedOut) return "killed after the time limit";
  if (exitCode >= 0) return "exit code " + std::to_string(exitCode);
  if (signal != 0) return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "an unknown end";
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments, const Environment& environment)
    : name_(std::filesystem::path(program).filename().string()) {
  // Everything the child needs is made here: posix_spawn runs nothing of
  // this process's own between its fork and the exec.
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& extra : environment) replaced = replaced || NameOf(extra) == NameOf(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (const std::string& extra : environment) {
    if (extra.find('=') != std::string::npos) env.push_back(extra);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int* fds : {in, out, err, wake}) ClosePipe(fds);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    ClosePipe(wake);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
  }
  input_ = in[1];
  wake_ = wake[1];
  reader_ = std::thread([this, output = out[0], errors = err[0], stop = wake[0]] { ReadOutput(output, errors, stop); });
}

Child::~Child() {
  CloseInput();
  if (!reaped_ && pid_ > 0) Wait(std::chrono::seconds(5));
  StopReading();
}

void Child::ReadOutput(int output, int errors, int wake) {
  pollfd fds[3] = {{output, POLLIN, 0}, {errors, POLLIN, 0}, {wake, POLLIN, 0}};
  bool stopping = false;
  Clock::time_point stopBy;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Once asked to stop, only what is already there is read (for a moment
    // at most: a process left behind may write on and on).
    const int ready = poll(fds, 3, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (stopping && Clock::now() >= stopBy)) break;
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      stopping = true;
      stopBy = Clock::now() + std::chrono::milliseconds(100);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        Append(i == 1, buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const int fd : {fds[0].fd, fds[1].fd}) {
    if (fd >= 0) close(fd);
  }
  close(wake);
  std::string unfinished;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    unfinished.swap(partialErr_);
    outputEnded_ = true;
  }
  changed_.notify_all();
  if (!unfinished.empty()) Show("[" + name_ + " " + std::to_string(pid_) + "] " + unfinished + "\n");
}

void Child::Append(bool isError, const char* bytes, std::size_t size) {
  std::string show;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string& partial = isError ? partialErr_ : partialOut_;
    (isError ? err_ : out_).append(bytes, size);
    partial.append(bytes, size);
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      if (isError) {
        show += "[" + name_ + " " + std::to_string(pid_) + "] " + partial.substr(0, end + 1);
      } else {
        lines_.push_back(partial.substr(0, end));
      }
      partial.erase(0, end + 1);
    }
  }
  changed_.notify_all();
  Show(show);
}

void Child::StopReading() {
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  if (reader_.joinable()) reader_.join();
}

std::string Child::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (consumed_ < lines_.size()) {
      const std::string& line = lines_[consumed_++];
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    if (outputEnded_ || Clock::now() >= until) return {};
    changed_.wait_until(lock, until);
  }
}

std::vector<std::string> Child::Lines() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto seen = [&] { return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos; };
  changed_.wait_for(lock, timeout, [&] { return seen() || outputEnded_; });
  return seen();
}

std::string Child::OutputSoFar() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return out_ + err_;
}

void Child::WriteInput(const std::string& text) {
  if (input_ < 0) return;
  // A child that has gone makes the write fail with EPIPE: the SIGPIPE it
  // raises is held back for this thread and taken away again, instead of
  // ignoring the signal for the whole process (which would hide the
  // runtime's own care not to raise it).
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(input_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (broken && !wasPending) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void Child::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

Finished Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return finished_;
  const auto until = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (Clock::now() >= until) {
      finished_.timedOut = true;
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (status != -1 && WIFEXITED(status)) finished_.exitCode = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) finished_.signal = WTERMSIG(status);
  {
    // What the child wrote before it ended; a process it left behind that
    // holds its pipes open is not waited for long.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return outputEnded_; });
  }
  StopReading();
  const std::lock_guard<std::mutex> lock(mutex_);
  finished_.out = out_;
  finished_.err = err_;
  return finished_;
}

void Child::Signal(int signal) {
  if (!reaped_ && pid_ > 0) kill(pid_, signal);
}

void Child::Kill() {
  if (reaped_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

Finished RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const Environment& environment, std::chrono::milliseconds timeout) {
  Child child(program, arguments, environment);
  child.CloseInput();
  return child.Wait(timeout);
}

int RunInChild(void (*body)(void*), void* argument, std::chrono::milliseconds timeout) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body(argument);
    _exit(0);
  }
  const int status = WaitFor(pid, timeout);
  if (status < 0) {
    kill(pid, SIGKILL);
    WaitFor(pid, std::chrono::milliseconds(10000));
  }
  return status;
}

TempDir::TempDir() {
  // Where TMPDIR says, unless a socket's path inside could not fit (the
  // tests put sockets here); /tmp without it.
  constexpr std::size_t kLongestBase = 64;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.size() > kLongestBase) {
    static const bool told = [&base] {
      Show("TempDir: TMPDIR " + base + " is too long for the sockets of the tests; using /tmp\n");
      return true;
    }();
    (void)told;
    base = "/tmp";
  }
  std::string pattern = base + "/korvel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp in " + base + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  DIR* const directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  // Counting our own: the directory being read is one of them.
  return pid == getpid() ? count - 1 : count;
}

int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  return -1;
}

std::chrono::microseconds CpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields are counted
  // after its last closing parenthesis, which ends field 2.
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos) return std::chrono::microseconds(-1);
  std::istringstream fields(text.substr(name + 1));
  std::string field;
  long long user = -1, system = -1;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::atoll(field.c_str());
    if (index == 15) {
      system = std::atoll(field.c_str());
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (user < 0 || system < 0 || ticks <= 0) return std::chrono::microseconds(-1);
  return std::chrono::microseconds((user + system) * 1000000 / ticks);
}

}  // namespace test_support
