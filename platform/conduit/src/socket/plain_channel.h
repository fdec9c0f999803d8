// PlainChannel: a Channel straight over a connected stream socket (a local
// socket, or TCP), with no layer of its own in between; and SocketCalls, the
// system calls on such a socket that every channel makes.
//
// TCP. The kernel locks a TCP socket as a whole for every send and receive,
// and a thread that finds it held sleeps: a reader polling for the next
// frame and a writer sending a batch put each other to sleep, a context
// switch each time they meet (on loopback a send also carries the peer's side
// of the delivery, so it holds the socket for long). So over TCP the calls go
// to the socket one at a time behind a lock of SocketCalls' own, none of them
// waits in the kernel, and a reader that must wait does so in poll(), which
// takes no socket lock. A thread that finds the lock held spins for as long
// as one call on loopback may take (a send that carries the peer's delivery:
// tens of microseconds), since sleeping and being woken costs more than that.
// A local socket keeps its two directions apart in the kernel and needs none
// of this.
//
// Internal to the runtime. Thread-safe as channel.h asks.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H

#include "short_lock.h"
#include "socket/channel.h"
#include "socket/fd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <string>

namespace vemra::proglibs::conduit::detail {

// The non-blocking system calls on one connected stream socket (which it
// does not own). Any thread; each call returns what the system call did
// (-1 with errno). Inline, for the channels built without this file's source.
class SocketCalls {
  // Holds the socket's lock for one system call. A thread that finds it held
  // waits as long as one call on loopback may take before it sleeps.
  class SCOPED_CAPABILITY Turn {
   public:
    // The analysis cannot follow a lock taken in a loop of tries; it is
    // held once the constructor returns.
    explicit Turn(ShortLock& lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
      if (lock_.try_lock()) return;
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      for (;;) {
        for (int i = 0; i < 32; ++i) {
          CpuRelax();
          if (lock_.try_lock()) return;
        }
        if (std::chrono::steady_clock::now() >= until) break;
      }
      lock_.lock();
    }
    ~Turn() RELEASE() { lock_.unlock(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    static constexpr std::chrono::microseconds kSpinFor{50};
    ShortLock& lock_;
  };

 public:
  explicit SocketCalls(int socket) : socket_(socket), tcp_(IsTcp(socket)) {}
  bool Tcp() const { return tcp_; }

  // Receives without waiting.
  ssize_t Receive(void* into, std::size_t size) {
    if (!tcp_) return recv(socket_, into, size, MSG_DONTWAIT);
    const Turn turn(io_);
    return recv(socket_, into, size, MSG_DONTWAIT);
  }
  // Sends without waiting (no SIGPIPE).
  ssize_t Send(const msghdr& message) {
    if (!tcp_) return sendmsg(socket_, &message, kSendFlags);
    const Turn turn(io_);
    return sendmsg(socket_, &message, kSendFlags);
  }
  ssize_t Send(const void* bytes, std::size_t size) {
    if (!tcp_) return send(socket_, bytes, size, kSendFlags);
    const Turn turn(io_);
    return send(socket_, bytes, size, kSendFlags);
  }
  // Waits until the socket is readable (or shut down); false when poll()
  // itself failed (errno says why).
  bool AwaitReadable() const {
    pollfd readable{socket_, POLLIN, 0};
    return poll(&readable, 1, -1) >= 0 || errno == EINTR;
  }

 private:
  static constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  static bool IsTcp(int socket) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    return getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
  }

  const int socket_;
  const bool tcp_;
  ShortLock io_;   // TCP: one call at a time
};

class PlainChannel final : public Channel {
 public:
  // `description` names the peer in messages.
  PlainChannel(UniqueFd socket, std::string description);

  int Descriptor() const override { return socket_.Get(); }
  Io Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved, std::string& fault) override;
  bool HasPending() const override { return false; }
  Io Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) override;
  void Shutdown() override;
  std::string Describe() const override { return description_; }

 private:
  const UniqueFd socket_;
  const std::string description_;
  SocketCalls calls_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PLAIN_CHANNEL_H
