// The kernel's watch of a process's connections, and the threads that wait
// in it.
//
// SharedWatch is an event set (epoll) of the process, with its share of
// the connections' sockets in it (one-shot: the kernel wakes exactly one
// waiting thread for a connection's next frame and then disarms its socket
// by itself), and one wake-up descriptor (eventfd) for the connections that
// ask for a thread of their own accord (queued work, bytes left in a
// buffer, a write to finish, the loss) through a list of those ready. A
// process has a few (one for every two processors, at most 16), each with
// its own threads, and new connections go to them in turn: every thread
// that returns from its wait takes its event set's lock in the kernel, and
// busy connections that all shared one would queue there.
//
// Its threads are the process's, not a connection's: a thread woken for a
// connection serves it (Watched::Woken) until the connection is quiet again
// and then comes back to wait. So an idle connection costs its socket and
// no thread, and connecting starts none (only the first connection of an
// event set starts its first waiting thread). One thread at least always
// waits in an event set while any of its connections is watched: the one
// that is woken starts another when it was the last. Threads beyond that
// end once they have waited the idle time for nothing, or a quarter of a
// second when they come back from a connection that is lost (as a
// connection's own threads would end with it), and every waiting thread
// ends within about a second after the event set's last connection is gone
// (a waiting thread looks once a second: the kernel hands a wake-up to the
// thread that waited last, so one meant for all may miss the oldest).
//
// KernelWatch is one connection's place in it. Arming follows the
// connection's decisions (socket/lead.h). They are taken under the
// connection's lock and numbered; the system call that makes them real
// comes after the lock is released, by whichever thread gets there, and
// only the newest decision is applied, so the kernel always ends with the
// last one even when two threads apply theirs out of order. A socket is
// only ever armed once the connection is bound to it (Bind): before that
// no thread could take what the kernel reports.
//
// A connection is found from its event by a number (slot and generation),
// never by its address, so an event that was already taken from the kernel
// when the connection went away finds nothing.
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
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// What a thread of the shared watch serves.
class Watched {
 public:
  virtual ~Watched() = default;
  // On a thread of the process's watch: the socket has bytes or was closed
  // (`socket`; its one-shot watch is disarmed now), or a wake-up was asked
  // for. Returns once the connection has nothing more for this thread:
  // false when the connection is gone for good, so that the threads it
  // needed do not wait on for others.
  virtual bool Woken(bool socket) = 0;
};

class SharedWatch {
 public:
  // One of the process's few, in turn for each new connection; made on
  // first use and never destroyed (their threads may outlive every static
  // object). Empty, with the reason in `error`, when their descriptors
  // cannot be made.
  static SharedWatch* Pick(std::string& error);

  // A new socket, disarmed; 0 with the reason in `error` when the event set
  // cannot be made or the kernel refuses the socket.
  std::uint64_t Add(int socket, std::string& error);
  void Bind(std::uint64_t id, std::weak_ptr<Watched> target);
  // Before the socket is closed.
  void Remove(std::uint64_t id, int socket);
  void Arm(std::uint64_t id, int socket, bool armed);
  // A thread is to serve `target` once (one that waits, or the next).
  void Post(std::weak_ptr<Watched> target);
  // How long a waiting thread beyond the first of its event set stays (the
  // connections' idle time for their threads; the last one set holds).
  static void SetIdleTimeout(std::chrono::milliseconds timeout);

 private:
  SharedWatch() = default;
  struct Slot {
    std::uint32_t generation = 1;
    bool used = false;
    std::weak_ptr<Watched> target;
  };
  // Makes the event set on first use; false when it cannot.
  bool Open(std::string& error) REQUIRES(mutex_);
  // Starts a thread unless one waits or is on its way to; outside mutex_.
  void KeepOneWaiting() EXCLUDES(mutex_);
  void Run() EXCLUDES(mutex_);
  // How long a waiting thread waits before it may end.
  std::chrono::steady_clock::duration WaitFor(bool spare) const REQUIRES(mutex_);
  std::weak_ptr<Watched> Find(std::uint64_t id) EXCLUDES(table_);
  std::weak_ptr<Watched> TakeReady();

  Mutex mutex_;   // the event set's making, the threads' counts
  int events_ GUARDED_BY(mutex_) = -1;
  int wake_ GUARDED_BY(mutex_) = -1;
  // Read by the threads without the lock once made (never closed).
  std::atomic<int> eventsFd_{-1};
  std::atomic<int> wakeFd_{-1};
  unsigned registered_ GUARDED_BY(mutex_) = 0;
  unsigned waiting_ GUARDED_BY(mutex_) = 0;
  unsigned starting_ GUARDED_BY(mutex_) = 0;
  unsigned threads_ GUARDED_BY(mutex_) = 0;

  ShortLock table_;
  std::vector<Slot> slots_ GUARDED_BY(table_);
  std::vector<std::uint32_t> free_ GUARDED_BY(table_);

  ShortLock readyLock_;
  std::deque<std::weak_ptr<Watched>> ready_ GUARDED_BY(readyLock_);
};

// One connection's socket in the shared watch.
class KernelWatch {
 public:
  // Watches `socket`, disarmed until Bind; empty, with the reason in
  // `error`, when the kernel refuses (no exception: a process out of
  // descriptors or memory has little room for anything).
  static std::unique_ptr<KernelWatch> Make(int socket, std::string& error);
  KernelWatch(SharedWatch& watch, int socket, std::uint64_t id) : watch_(watch), socket_(socket), id_(id) {}
  // Takes the socket out of the watch (before it is closed).
  ~KernelWatch();
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // The connection the socket's events go to; arms the socket as decided.
  void Bind(std::weak_ptr<Watched> target) EXCLUDES(applying_);

  // Records decision number `decision` (armed or not). Called under the
  // connection's lock, so decisions arrive here in their order.
  void Decide(bool armed, std::uint64_t decision);
  // Makes the kernel's arming the newest decision. Called without the
  // connection's lock.
  void Apply() EXCLUDES(applying_);

  // A thread of the shared watch is to come to the connection.
  void WakeIdle();

 private:
  SharedWatch& watch_;
  const int socket_;
  const std::uint64_t id_;
  std::weak_ptr<Watched> target_;   // set once by Bind, before anything is posted
  // The newest decision: its number times two, plus one when armed.
  std::atomic<std::uint64_t> decided_{1};
  ShortLock applying_;
  bool bound_ GUARDED_BY(applying_) = false;
  // What the kernel has: disarmed, until bound.
  std::uint64_t applied_ GUARDED_BY(applying_) = 0;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WATCH_H
