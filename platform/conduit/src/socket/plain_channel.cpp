#include "socket/plain_channel.h"

#include <cerrno>
#include <cstring>

namespace vemra::proglibs::conduit::detail {

PlainChannel::PlainChannel(UniqueFd socket, std::string description)
    : socket_(std::move(socket)), description_(std::move(description)), calls_(socket_.Get()) {}

Channel::Io PlainChannel::Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved,
                                  std::string& fault) {
  moved = 0;
  for (;;) {
    // A local socket waits in the kernel's receive; TCP in poll, below.
    const ssize_t got = wait && !calls_.Tcp() ? recv(socket_.Get(), into, size, 0) : calls_.Receive(into, size);
    if (got > 0) {
      moved = static_cast<std::size_t>(got);
      return Io::kDone;
    }
    if (got == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) return Io::kWouldBlock;
      // A socket in non-blocking mode (or with a receive timeout), or TCP:
      // waits for it to be readable, so that nothing spins.
      if (!calls_.AwaitReadable()) {
        fault = std::string("waiting to read failed: ") + std::strerror(errno);
        return Io::kFault;
      }
      continue;
    }
    fault = std::string("read failed: ") + std::strerror(errno);
    return Io::kFault;
  }
}

Channel::Io PlainChannel::Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) {
  moved = 0;
  if (count == 0) return Io::kDone;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    const ssize_t sent = calls_.Send(message);
    if (sent >= 0) {
      moved = static_cast<std::size_t>(sent);
      return sent > 0 ? Io::kDone : Io::kWouldBlock;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    fault = std::string("write failed: ") + std::strerror(errno);
    return Io::kFault;
  }
}

void PlainChannel::Shutdown() {
  if (shutDown_.exchange(true)) return;
  // Wakes a reader blocked in recv() or poll() and a writer waiting for room.
  ::shutdown(socket_.Get(), SHUT_RDWR);
}

}  // namespace vemra::proglibs::conduit::detail
