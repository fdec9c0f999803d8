// service_launch: starts a program the way a service manager does, for the
// tests of socket activation and of serving other users.
//
//   service_launch [OPTIONS] -- PROGRAM [ARGUMENTS...]
//     --socket PATH     bind a listening local stream socket at PATH and
//                       pass it as descriptor 3 (LISTEN_FDS=1, LISTEN_PID
//                       set to the program's process id, as systemd does)
//     --kind KIND       what to pass instead of a listening socket:
//                       unbound (a stream socket that does not listen),
//                       datagram (a bound datagram socket), file (a file)
//     --names NAMES     LISTEN_FDNAMES
//     --count N         LISTEN_FDS (default: the descriptors passed)
//     --twice           pass the socket twice (descriptors 3 and 4)
//     --wrong-pid       LISTEN_PID names another process
//     --user UID        run the program as this user, with --group as its
//     --group GID       only group (needs root)
//
// Exits 100 when it cannot set things up; otherwise the program's exit
// status is its own (service_launch becomes the program).
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "service_launch: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(100);
}

int Bound(int type, const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, type, 0);
  if (fd < 0) Fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) Fail("path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind " + path);
  if (listening && listen(fd, 16) != 0) Fail("listen");
  return fd;
}

// Moves `fd` to `target`, open across exec.
void Place(int fd, int target) {
  if (fd != target) {
    if (dup2(fd, target) < 0) Fail("dup2");
    close(fd);
  }
  const int flags = fcntl(target, F_GETFD);
  fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, kind = "listening", names;
  int count = -1, passed = 1;
  bool wrongPid = false;
  long uid = -1, gid = -1;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--socket") path = value, ++i;
    else if (flag == "--kind") kind = value, ++i;
    else if (flag == "--names") names = value, ++i;
    else if (flag == "--count") count = std::atoi(value), ++i;
    else if (flag == "--twice") passed = 2;
    else if (flag == "--wrong-pid") wrongPid = true;
    else if (flag == "--user") uid = std::atol(value), ++i;
    else if (flag == "--group") gid = std::atol(value), ++i;
    else {
      errno = EINVAL;
      Fail("unknown option " + flag);
    }
  }
  if (i + 1 >= argc) {
    errno = EINVAL;
    Fail("no program after --");
  }
  if (!path.empty()) {
    int fd = -1;
    if (kind == "listening") fd = Bound(SOCK_STREAM, path, true);
    else if (kind == "unbound") fd = socket(AF_UNIX, SOCK_STREAM, 0);
    else if (kind == "datagram") fd = Bound(SOCK_DGRAM, path, false);
    else if (kind == "file") fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) Fail("cannot make a " + kind + " descriptor");
    // Out of the way of 3 and 4 first, so that placing cannot clobber it.
    const int high = fcntl(fd, F_DUPFD, 10);
    close(fd);
    if (passed == 2) {
      if (dup2(high, 4) < 0) Fail("dup2");
      Place(4, 4);
    }
    Place(high, 3);
    setenv("LISTEN_FDS", std::to_string(count >= 0 ? count : passed).c_str(), 1);
    setenv("LISTEN_PID", std::to_string(wrongPid ? getpid() + 1 : getpid()).c_str(), 1);
    if (!names.empty()) setenv("LISTEN_FDNAMES", names.c_str(), 1);
  }
  if (gid >= 0) {
    const gid_t only[] = {static_cast<gid_t>(gid)};
    if (setgroups(1, only) != 0 || setgid(static_cast<gid_t>(gid)) != 0) Fail("setgid");
  }
  if (uid >= 0 && setuid(static_cast<uid_t>(uid)) != 0) Fail("setuid");
  execv(argv[i + 1], argv + i + 1);
  Fail(std::string("exec ") + argv[i + 1]);
}
