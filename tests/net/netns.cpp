#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace net_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kPrefix = "korvel-net-";
const std::string kTable = "korvel_cut";

bool OnPath(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + command).c_str(), X_OK) == 0) return true;
  }
  // root's PATH may lack the sbin folders where both commands live.
  return access(("/usr/sbin/" + command).c_str(), X_OK) == 0 || access(("/sbin/" + command).c_str(), X_OK) == 0;
}

CommandResult Must(const std::vector<std::string>& argv) {
  CommandResult result = RunCommand(argv, 10s);
  if (result.status != 0) {
    std::string line;
    for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
    throw std::runtime_error("`" + line + "` failed (status " + std::to_string(result.status) + "): " + result.output);
  }
  return result;
}

// Pairs of test processes that have ended: their pid no longer runs.
void RemoveStalePairs() {
  const CommandResult list = RunCommand({"ip", "netns", "list"}, 10s);
  std::stringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
    if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;   // still running
    RunCommand({"ip", "netns", "delete", name}, 10s);
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  const std::string sbinPath = std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin") +
                               ":/usr/sbin:/sbin";
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipes[1], 1);
    dup2(pipes[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setenv("PATH", sbinPath.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipes[1]);
  if (child < 0) {
    close(pipes[0]);
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd wait{pipes[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t got = read(pipes[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      open = false;
    }
  }
  close(pipes[0]);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (ended == 0) {
    kill(child, SIGKILL);   // our own child, which overran its time
    waitpid(child, &status, 0);
    result.output += "\n(killed after " + std::to_string(timeout.count()) + " ms)";
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string NetnsPair::Unavailable() {
  if (geteuid() != 0) return "network namespaces need root; this test runs as user " + std::to_string(geteuid());
  if (!OnPath("ip")) return "the ip command (Debian package iproute2) is missing";
  if (!OnPath("nft")) return "the nft command (Debian package nftables) is missing";
  // A child tries what the pair needs, so a refusal leaves this process as it was.
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "this machine does not let the test make a network namespace";
  }
  const CommandResult list = RunCommand({"ip", "netns", "list"}, 10s);
  if (list.status != 0) return "`ip netns` does not work here: " + list.output;
  return {};
}

NetnsPair::NetnsPair() {
  const std::string pid = std::to_string(getpid());
  nameA_ = kPrefix + pid + "-a";
  nameB_ = kPrefix + pid + "-b";
  linkA_ = "kv" + pid + "a";
  linkB_ = "kv" + pid + "b";
  const std::string subnet = "10.200." + std::to_string(getpid() % 256) + ".";
  addressA_ = subnet + "1";
  addressB_ = subnet + "2";
  RemoveStalePairs();
  Remove();   // a pair of an earlier process with this pid
  try {
    Must({"ip", "netns", "add", nameA_});
    Must({"ip", "netns", "add", nameB_});
    Must({"ip", "link", "add", linkA_, "netns", nameA_, "type", "veth", "peer", "name", linkB_, "netns", nameB_});
    for (const auto& [name, link, address] : {std::tuple{nameA_, linkA_, addressA_}, std::tuple{nameB_, linkB_, addressB_}}) {
      Must({"ip", "-n", name, "link", "set", "lo", "up"});
      Must({"ip", "-n", name, "addr", "add", address + "/30", "dev", link});
      Must({"ip", "-n", name, "link", "set", link, "up"});
    }
  } catch (...) {
    Remove();
    throw;
  }
}

NetnsPair::~NetnsPair() { Remove(); }

void NetnsPair::Remove() noexcept {
  // Deleting a namespace takes its end of the veth pair, and so the pair.
  RunCommand({"ip", "netns", "delete", nameA_}, 10s);
  RunCommand({"ip", "netns", "delete", nameB_}, 10s);
}

CommandResult NetnsPair::Run(Side side, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  std::vector<std::string> command = {"ip", "netns", "exec", Name(side)};
  command.insert(command.end(), argv.begin(), argv.end());
  return RunCommand(command, timeout);
}

void NetnsPair::Within(Side side, const std::function<void()>& work) const {
  std::exception_ptr failure;
  std::thread inside([&] {
    try {
      const int ns = open(("/run/netns/" + Name(side)).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) throw std::runtime_error("cannot open the namespace " + Name(side) + ": " + std::strerror(errno));
      const int entered = setns(ns, CLONE_NEWNET);
      close(ns);
      if (entered != 0) throw std::runtime_error("cannot enter the namespace " + Name(side) + ": " + std::strerror(errno));
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  inside.join();
  if (failure) std::rethrow_exception(failure);
}

void NetnsPair::Cut() {
  if (cut_) return;
  for (const Side side : {kA, kB}) {
    const std::string link = side == kA ? linkA_ : linkB_;
    Must({"ip", "netns", "exec", Name(side), "nft", "add", "table", "inet", kTable});
    for (const char* hook : {"input", "output"}) {
      Must({"ip", "netns", "exec", Name(side), "nft", "add", "chain", "inet", kTable, hook, "{", "type", "filter",
            "hook", hook, "priority", "-10", ";", "policy", "accept", ";", "}"});
      Must({"ip", "netns", "exec", Name(side), "nft", "add", "rule", "inet", kTable, hook,
            std::string(hook) == "input" ? "iifname" : "oifname", link, "drop"});
    }
  }
  cut_ = true;
}

void NetnsPair::Restore() {
  if (!cut_) return;
  for (const Side side : {kA, kB}) Must({"ip", "netns", "exec", Name(side), "nft", "delete", "table", "inet", kTable});
  cut_ = false;
}

}  // namespace net_test
