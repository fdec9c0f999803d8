#include "support/held_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {
namespace {

constexpr std::size_t kHeader = 24;
constexpr std::uint8_t kWelcome = 6, kRefusal = 7, kReply = 3, kErrorReply = 4;
constexpr int kAnswerMs = 5000;     // for each answer the child waits for
constexpr int kConnectMs = 3000;    // for each connection it makes

// What the child writes once to its parent (one write, below PIPE_BUF).
struct Report {
  int welcomed, refused, closed, unreachable, answered;
  char refusal[512];
};

// Everything the child uses, made before the fork.
struct Plan {
  bool local = true;
  sockaddr_un unixAddress{};
  sockaddr_in server{};
  bool bindSource = false;
  std::uint32_t firstSource = 0;   // host order
  int sources = 1;
  int count = 0;
  bool atOnce = false;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  const char* hello = nullptr;
  std::size_t helloSize = 0;
  const char* request = nullptr;
  std::size_t requestSize = 0;
  int* fds = nullptr;          // one per connection, -1 when none
  int results = -1, stop = -1;
};

// Only system calls and arithmetic from here to the end of the child.
int NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void Pause(int ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

bool WaitFor(int fd, short events, int ms) {
  pollfd one{fd, events, 0};
  for (const int until = NowMs() + ms;;) {
    const int left = until - NowMs();
    if (left < 0) return false;
    const int ready = poll(&one, 1, left);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool SendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLOUT, kAnswerMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ReadAll(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, into, size, MSG_DONTWAIT);
    if (got > 0) {
      into += got;
      size -= static_cast<std::size_t>(got);
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd, POLLIN, kAnswerMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The next frame's kind, with its payload's first bytes from `skip` on in
// `text` (the rest is read and dropped); 0 when none came.
std::uint8_t ReadFrame(int fd, char* text, std::size_t textSize, std::size_t skip = 0) {
  unsigned char header[kHeader];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), kHeader)) return 0;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | header[i];
  char drop[4096];
  std::size_t kept = 0, seen = 0;
  while (length > 0) {
    const std::size_t part = length < sizeof drop ? length : sizeof drop;
    if (!ReadAll(fd, drop, part)) return 0;
    for (std::size_t i = 0; i < part; ++i, ++seen) {
      if (seen >= skip && kept + 1 < textSize) text[kept++] = drop[i];
    }
    length -= static_cast<std::uint32_t>(part);
  }
  if (textSize > 0) text[kept] = '\0';
  return header[4];
}

int Connect(const Plan& plan, int index) {
  const int fd = plan.local ? socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)
                            : socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (!plan.local && plan.bindSource) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(plan.firstSource + static_cast<std::uint32_t>(index % plan.sources));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  const sockaddr* target = plan.local ? reinterpret_cast<const sockaddr*>(&plan.unixAddress)
                                      : reinterpret_cast<const sockaddr*>(&plan.server);
  const socklen_t size = plan.local ? sizeof plan.unixAddress : sizeof plan.server;
  for (const int until = NowMs() + kConnectMs;;) {
    if (connect(fd, target, size) == 0) return fd;
    if (errno == EINPROGRESS) {
      int error = 0;
      socklen_t length = sizeof error;
      if (WaitFor(fd, POLLOUT, kConnectMs) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == 0) {
        return fd;
      }
      break;
    }
    // A local listener's backlog is full: it takes more in a moment.
    if ((errno != EAGAIN && errno != EINTR) || NowMs() > until) break;
    Pause(2);
  }
  close(fd);
  return -1;
}

void Answer(const Plan& plan, Report& report, int& fd) {
  // A refusal's payload: magic number, protocol version, then the reason
  // (its length, then its bytes).
  char text[sizeof report.refusal];
  const std::uint8_t kind = ReadFrame(fd, text, sizeof text, 12);
  if (kind == kWelcome) {
    ++report.welcomed;
    if (plan.request != nullptr && SendAll(fd, plan.request, plan.requestSize)) {
      const std::uint8_t answer = ReadFrame(fd, text, 1);
      if (answer == kReply || answer == kErrorReply) ++report.answered;
    }
    return;
  }
  if (kind == kRefusal) {
    if (report.refused++ == 0) std::memcpy(report.refusal, text, sizeof report.refusal);
  } else {
    ++report.closed;
  }
  close(fd);
  fd = -1;
}

[[noreturn]] void RunChild(const Plan& plan) {
  // Nothing of the parent's but the two pipes: another holder's pipe kept
  // open here would keep that holder waiting.
  rlimit limit{};
  const int most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1u << 20 ? static_cast<int>(limit.rlim_cur)
                                                                                       : 1 << 16;
  for (int fd = 3; fd < most; ++fd) {
    if (fd != plan.results && fd != plan.stop) close(fd);
  }
  if (plan.uid != static_cast<uid_t>(-1)) {
    const gid_t groups[] = {plan.gid};
    if (setgroups(1, groups) != 0 || setgid(plan.gid) != 0 || setuid(plan.uid) != 0) _exit(3);
  }
  Report report{};
  for (int i = 0; i < plan.count; ++i) {
    plan.fds[i] = Connect(plan, i);
    if (plan.fds[i] < 0) {
      ++report.unreachable;
      continue;
    }
    if (plan.atOnce) continue;
    if (!SendAll(plan.fds[i], plan.hello, plan.helloSize)) {
      // Refused at once: the server may have said why before it closed.
    }
    Answer(plan, report, plan.fds[i]);
  }
  if (plan.atOnce) {
    Pause(300);
    for (int i = 0; i < plan.count; ++i) {
      if (plan.fds[i] >= 0) SendAll(plan.fds[i], plan.hello, plan.helloSize);
    }
    for (int i = 0; i < plan.count; ++i) {
      if (plan.fds[i] >= 0) Answer(plan, report, plan.fds[i]);
    }
  }
  if (write(plan.results, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(4);
  char byte;
  while (read(plan.stop, &byte, 1) != 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

std::string HoldTally::Describe() const {
  if (!reported) return "the holder reported nothing";
  return std::to_string(welcomed) + " welcomed, " + std::to_string(refused) + " refused, " + std::to_string(closed) +
         " closed, " + std::to_string(unreachable) + " unreachable, " + std::to_string(answered) + " answered" +
         (refusal.empty() ? std::string() : " (first refusal: " + refusal + ")");
}

HeldConnections::HeldConnections(const HoldPlan& given) {
  Plan plan;
  plan.local = !given.path.empty();
  if (plan.local) {
    if (given.path.size() >= sizeof plan.unixAddress.sun_path) throw std::runtime_error("socket path too long");
    plan.unixAddress.sun_family = AF_UNIX;
    std::memcpy(plan.unixAddress.sun_path, given.path.c_str(), given.path.size() + 1);
  } else {
    plan.server.sin_family = AF_INET;
    plan.server.sin_port = htons(static_cast<std::uint16_t>(given.port));
    if (inet_pton(AF_INET, given.host.c_str(), &plan.server.sin_addr) != 1) {
      throw std::runtime_error("not an IPv4 address: " + given.host);
    }
    if (!given.firstSource.empty()) {
      in_addr first{};
      if (inet_pton(AF_INET, given.firstSource.c_str(), &first) != 1) {
        throw std::runtime_error("not an IPv4 address: " + given.firstSource);
      }
      plan.bindSource = true;
      plan.firstSource = ntohl(first.s_addr);
      plan.sources = given.sources < 1 ? 1 : given.sources;
    }
  }
  plan.count = given.count;
  plan.atOnce = given.atOnce;
  plan.uid = given.uid;
  plan.gid = given.gid;
  plan.hello = given.hello.data();
  plan.helloSize = given.hello.size();
  if (!given.request.empty()) {
    plan.request = given.request.data();
    plan.requestSize = given.request.size();
  }
  std::vector<int> fds(static_cast<std::size_t>(given.count > 0 ? given.count : 1), -1);
  plan.fds = fds.data();
  int results[2], stop[2];
  if (pipe2(results, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(results[0]);
    close(results[1]);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  plan.results = results[1];
  plan.stop = stop[0];
  report_.resize(sizeof(Report));
  pid_ = fork();
  if (pid_ == 0) RunChild(plan);
  close(results[1]);
  close(stop[0]);
  results_ = results[0];
  stop_ = stop[1];
  if (pid_ < 0) {
    close(results_);
    close(stop_);
    results_ = stop_ = -1;
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
}

const HoldTally& HeldConnections::Tally(std::chrono::milliseconds timeout) {
  if (tally_.reported || results_ < 0) return tally_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (got_ < sizeof(Report)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tally_;   // asked again later, it goes on waiting
    pollfd one{results_, POLLIN, 0};
    const int ready = poll(&one, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return tally_;
    const ssize_t n = read(results_, report_.data() + got_, sizeof(Report) - got_);
    if (n <= 0) break;   // the child ended without a report
    got_ += static_cast<std::size_t>(n);
  }
  close(results_);
  results_ = -1;
  if (got_ != sizeof(Report)) return tally_;
  Report report{};
  std::memcpy(&report, report_.data(), sizeof report);
  tally_.welcomed = report.welcomed;
  tally_.refused = report.refused;
  tally_.closed = report.closed;
  tally_.unreachable = report.unreachable;
  tally_.answered = report.answered;
  report.refusal[sizeof report.refusal - 1] = '\0';
  tally_.refusal = report.refusal;
  tally_.reported = true;
  return tally_;
}

void HeldConnections::Release() {
  if (stop_ >= 0) {
    close(stop_);
    stop_ = -1;
  }
}

HeldConnections::~HeldConnections() {
  Release();
  if (results_ >= 0) close(results_);
  if (pid_ <= 0) return;
  for (int waited = 0; waited < 5000; waited += 10) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<std::unique_ptr<HeldConnections>> HoldAsUsers(const std::string& path, uid_t firstUid, gid_t gid,
                                                          int users, int perUser, const std::string& hello) {
  std::vector<std::unique_ptr<HeldConnections>> held;
  for (int i = 0; i < users; ++i) {
    HoldPlan plan;
    plan.path = path;
    plan.count = perUser;
    plan.uid = firstUid + static_cast<uid_t>(i);
    plan.gid = gid;
    plan.hello = hello;
    held.push_back(std::make_unique<HeldConnections>(plan));
  }
  return held;
}

}  // namespace test_support
