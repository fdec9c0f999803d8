// KernelWatch: how a connection's sleeping idle threads wait.
//
// They wait in epoll_wait() on one event set that holds the connection's
// socket (one-shot: the kernel wakes exactly one of them for the next frame
// and then disarms the socket by itself) and a wake-up descriptor (eventfd:
// queued work, bytes left in the buffer, a write to finish, the loss).
//
// Arming follows the connection's decisions (socket/lead.h). They are taken
// under the connection's lock and numbered; the system call that makes them
// real comes after the lock is released, by whichever thread gets there,
// and only the newest decision is applied, so the kernel always ends with
// the last one even when two threads apply theirs out of order.
//
// Internal to the runtime; thread-safe.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WATCH_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WATCH_H

#include "short_lock.h"
#include "socket/fd.h"
#include "thread_annotations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vemra::proglibs::conduit::detail {

class KernelWatch {
 public:
  // Watches `socket`, armed; empty, with the reason in `error`, when the
  // kernel gives no descriptors for it (no exception: a process out of
  // descriptors has little room for anything).
  static std::unique_ptr<KernelWatch> Make(int socket, std::string& error);
  KernelWatch(int socket, UniqueFd wake, UniqueFd events);
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // Records decision number `decision` (armed or not). Called under the
  // connection's lock, so decisions arrive here in their order.
  void Decide(bool armed, std::uint64_t decision);
  // Makes the kernel's arming the newest decision. Called without the
  // connection's lock.
  void Apply() EXCLUDES(applying_);

  // Wakes one sleeping idle thread (or the next one to sleep).
  void WakeIdle();

  struct Woken {
    bool socket = false;   // the socket has bytes (and is disarmed now)
    bool wake = false;     // the wake-up descriptor was written (and is taken now)
  };
  // Sleeps until the socket or the wake-up descriptor is ready, at most
  // `timeout`; nothing set when the time ran out.
  Woken Wait(std::chrono::milliseconds timeout);

 private:
  const int socket_;
  const UniqueFd wake_;
  const UniqueFd events_;
  // The newest decision: its number times two, plus one when armed.
  std::atomic<std::uint64_t> decided_{1};
  ShortLock applying_;
  std::uint64_t applied_ GUARDED_BY(applying_) = 1;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WATCH_H
