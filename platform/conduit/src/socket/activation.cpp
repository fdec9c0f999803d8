#include "socket/activation.h"

#include <vemra/proglibs/conduit/errors.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

constexpr int kFirstInheritedFd = 3;   // SD_LISTEN_FDS_START
// More than this is not a service manager's hand-over but a mistake.
constexpr long kMostInheritedFds = 64;

struct Inherited {
  int fd = -1;
  std::string name;
  bool taken = false;
};

struct Table {
  std::mutex mutex;
  bool read = false;
  std::string problem;   // why nothing was inherited, when so
  std::vector<Inherited> sockets;
};

Table& TheTable() {
  static Table table;
  return table;
}

bool ParseCount(const char* text, long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Reads and removes the variables once; under the table's lock. This runs
// when the runtime is loaded (below), before the program's main and its
// threads: removing a variable while another thread reads the environment
// is not safe, and later some thread always might.
void ReadEnvironment(Table& table) {
  table.read = true;
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const std::string names = std::getenv("LISTEN_FDNAMES") != nullptr ? std::getenv("LISTEN_FDNAMES") : "";
  const bool present = pidText != nullptr || countText != nullptr;
  // Whatever they say, they are for this process only.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!present) {
    table.problem = "the process inherited no listening socket (LISTEN_FDS is not set)";
    return;
  }
  long pid = 0, count = 0;
  if (!ParseCount(pidText, pid) || pid <= 0) {
    table.problem = "LISTEN_PID is not a process id";
    return;
  }
  if (pid != static_cast<long>(getpid())) {
    table.problem = "the inherited sockets are meant for process " + std::to_string(pid) + ", not for this one (" +
                    std::to_string(static_cast<long>(getpid())) + ")";
    return;
  }
  if (!ParseCount(countText, count) || count < 1 || count > kMostInheritedFds) {
    table.problem = "LISTEN_FDS is not a count of inherited sockets";
    return;
  }
  std::vector<std::string> split;
  for (std::size_t start = 0; !names.empty();) {
    const std::size_t colon = names.find(':', start);
    split.push_back(names.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (long i = 0; i < count; ++i) {
    Inherited socket;
    socket.fd = kFirstInheritedFd + static_cast<int>(i);
    if (i < static_cast<long>(split.size())) socket.name = split[static_cast<std::size_t>(i)];
    // Not passed on to programs this one starts, whoever takes it.
    const int flags = fcntl(socket.fd, F_GETFD);
    if (flags >= 0) fcntl(socket.fd, F_SETFD, flags | FD_CLOEXEC);
    table.sockets.push_back(socket);
  }
}

// Why `fd` cannot serve as a listening socket of the runtime, or empty.
std::string Unsuitable(int fd, std::string& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::string("it is not open: ") + std::strerror(errno);
  if (!S_ISSOCK(status.st_mode)) return "it is not a socket";
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &size) != 0 || value != AF_UNIX) {
    return "it is not a local (AF_UNIX) socket";
  }
  size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) {
    return "it is not a stream socket";
  }
  size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value == 0) return "it is not listening";
  sockaddr_un bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::string("its address is unknown: ") + std::strerror(errno);
  }
  const std::size_t pathBytes = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  if (pathBytes == 0 || bound.sun_path[0] != '/') return "it is not bound to a file (abstract or unnamed socket)";
  path.assign(bound.sun_path, strnlen(bound.sun_path, pathBytes));
  return {};
}

// What the process inherited, taken when the runtime is loaded.
struct TakenAtLoad {
  TakenAtLoad() {
    Table& table = TheTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (!table.read) ReadEnvironment(table);
  }
} takenAtLoad;

}  // namespace

ActivatedSocket TakeActivatedSocket(const std::string& component) {
  const std::string refusal = "cannot take the inherited socket of component " + component + ": ";
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (!table.read) ReadEnvironment(table);
  if (!table.problem.empty()) throw ConnectError(refusal + table.problem);

  Inherited* chosen = nullptr;
  if (table.sockets.size() == 1) {
    chosen = &table.sockets.front();
  } else {
    for (Inherited& socket : table.sockets) {
      if (socket.name == component) chosen = &socket;
    }
    if (chosen == nullptr) {
      throw ConnectError(refusal + std::to_string(table.sockets.size()) +
                         " sockets were inherited and none is named " + component + " (LISTEN_FDNAMES)");
    }
  }
  if (chosen->taken) throw ConnectError(refusal + "it is already in use by an earlier registration");

  std::string path;
  const std::string why = Unsuitable(chosen->fd, path);
  if (!why.empty()) throw ConnectError(refusal + "descriptor " + std::to_string(chosen->fd) + ": " + why);
  const int flags = fcntl(chosen->fd, F_GETFL);
  if (flags < 0 || fcntl(chosen->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw ConnectError(refusal + "descriptor " + std::to_string(chosen->fd) + ": " + std::strerror(errno));
  }
  chosen->taken = true;
  ActivatedSocket socket;
  socket.fd.Reset(chosen->fd);
  socket.address = ParseAddress(component, "unix:" + path);
  return socket;
}

}  // namespace vemra::proglibs::conduit::detail
