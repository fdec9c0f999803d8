// Call chains and the threads that wait in them.
//
// A call chain is one logical thread of control that may cross processes: a
// request carries the chain of the call that caused it, a thread serving a
// request of chain C makes its own calls in chain C, and a thread with no
// chain starts a new one (unique per process: a random prefix of the process
// and a counter, so chains that cross several connections stay apart).
//
// A thread blocked in Send serves the incoming requests of its own chain
// that arrive on the connection it waits on: that is what lets a callback
// during a call, to any depth and in either direction, run without needing a
// second free thread. While it waits it is listed here under its chain and
// that connection; the reader of the connection that finds a request of
// that chain hands it to the thread's inbox (HandToChain). On any other
// connection the chain id means nothing: a peer cannot reach a thread that
// waits for another peer, whatever ids it sends (such a request is served
// like any other).
//
// The inbox is bounded (kMostInChainInbox): a chain is one thread of control,
// so an honest peer has one request of it outstanding at a time; a peer that
// sends more in the chain of a call it should answer gets them refused as
// busy once the inbox is full. (The connection admits every request, also
// these, against the process's budget before it is handed on: socket/link.h.)
//
// Every thread that waits on a socket connection waits on its own Waiter, so
// that a hand-over wakes exactly the thread it is meant for.
//
// Internal to the runtime. Lock order: a connection's lock, then the chain
// registry's, then a Waiter's; no lock here is held while user code runs.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHAIN_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHAIN_H

#include "socket/frame.h"
#include "thread_annotations.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace vemra::proglibs::conduit::detail {

class SocketLink;

// A request read from `link`, to be served and answered on it.
struct Inbound {
  std::shared_ptr<SocketLink> link;
  Frame frame;
  bool pooled = false;     // counted among the link's requests in service
  bool budgeted = false;   // took its share of the process's budget (socket/budget.h)
  bool chained = false;    // for a thread waiting in its chain (taken by HandToChain)
};

// At most this many requests wait in one thread's inbox.
constexpr std::size_t kMostInChainInbox = 8;

struct Waiter {
  Mutex mutex;
  CondVar wake;
  std::deque<Inbound> inbox GUARDED_BY(mutex);
  bool reading GUARDED_BY(mutex) = false;   // in a blocking read as some connection's leader: cannot see its inbox
  bool leadGiven GUARDED_BY(mutex) = false; // told it leads a connection now
  int blockedDepth = 0;   // nested Sends waiting on this thread (guarded by the registry's lock)
  // Counts the wake-ups, so that a thread about to wait can watch for one
  // for a moment before it sleeps (see SpinFor).
  std::atomic<std::uint32_t> signals{0};
};

// The calling thread's waiter. Waiters are never freed: when its thread
// ends, a waiter goes back to a pool for the next thread, so a wake-up that
// a runtime thread issues after releasing its locks never meets a waiter
// that is gone (a late wake-up is harmless: every wait checks its condition).
Waiter& ThisThreadWaiter();

// Wakes `waiter`. The state the waiter waits for must be set (under its
// mutex) before. A thread that holds a connection's lock marks the waiter
// woken at once (Signal: a waiter that spins sees it) and wakes it once the
// lock is released (Notify), so that the woken thread does not run into a
// lock its waker still holds.
void WakeWaiter(Waiter& waiter);
inline void Signal(Waiter& waiter) { waiter.signals.fetch_add(1, std::memory_order_release); }
inline void Notify(Waiter& waiter) { waiter.wake.NotifyAll(); }

// Threads of the runtime that stay awake instead of sleeping (see
// SocketSettings::spinTime) take a permit first. The permits are few, half
// the processors of the machine, so that threads waiting awake on many busy
// connections never crowd out the threads that have work.
bool TakeSpinPermit();
void ReturnSpinPermit();

// The time a thread stays awake, holding a permit while it lasts: from the
// first look until `spinTime` later (or its deadline, if sooner). Without a
// permit, or with a spin time of 0, it is never awake.
class SpinWindow {
 public:
  SpinWindow(std::chrono::microseconds spinTime, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (spinTime.count() <= 0 || !TakeSpinPermit()) return;
    permit_ = true;
    until_ = std::chrono::steady_clock::now() + spinTime;
    if (deadline && *deadline < until_) until_ = *deadline;
  }
  ~SpinWindow() { End(); }
  SpinWindow(const SpinWindow&) = delete;
  SpinWindow& operator=(const SpinWindow&) = delete;

  // Still awake; once the time is up the permit goes back.
  bool Awake() {
    if (permit_ && std::chrono::steady_clock::now() >= until_) End();
    return permit_;
  }

 private:
  void End() {
    if (permit_) ReturnSpinPermit();
    permit_ = false;
  }

  bool permit_ = false;
  std::chrono::steady_clock::time_point until_{};
};

// The calling thread's chain; 0 when it has none.
std::uint64_t CurrentChain();

// A fresh chain id, never 0, unique in this process.
std::uint64_t NewChain();

// Sets the calling thread's chain for the scope and puts the previous one back.
class ChainScope {
 public:
  explicit ChainScope(std::uint64_t chain);
  ~ChainScope();
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;

 private:
  std::uint64_t previous_;
};

enum class Handed {
  kNobody,   // no thread of this process waits in that chain (or it cannot take it now)
  kSelf,     // the thread waiting in that chain is `self`
  kHanded,   // in that thread's inbox, which was empty
  kBehind,   // in that thread's inbox, behind others of the chain (an honest peer sends one at a time)
  kFull,     // that thread's inbox holds kMostInChainInbox requests already
  kNoBudget, // the process's budget has no room for it (socket/budget.h)
};

struct Holding;

// Lists the calling thread under `chain` while it waits in Send on `link`.
class BlockedInChain {
 public:
  BlockedInChain(std::uint64_t chain, Waiter& waiter, const SocketLink* link);
  ~BlockedInChain() { Leave(); }
  BlockedInChain(const BlockedInChain&) = delete;
  BlockedInChain& operator=(const BlockedInChain&) = delete;

  // Takes the thread off the list; returns true when it was its outermost
  // wait (nothing can be handed to it any more). Idempotent.
  bool Leave();

 private:
  friend struct ChainRegistry;
  friend Handed HandToChain(std::uint64_t chain, const SocketLink* link, Inbound& inbound, const Waiter* self,
                            const Holding& held, Waiter*& handedTo);
  std::uint64_t chain_;
  Waiter* waiter_;
  const SocketLink* link_;
  BlockedInChain* previous_ = nullptr;
  BlockedInChain* next_ = nullptr;
  bool listed_ = false;
};

// Hands `inbound`, read from `link`, to the thread waiting in `chain` on
// that link, unless that thread is `self`, is reading a socket, or has a
// full inbox. A request it takes (kSelf, kHanded) takes its share of the
// process's budget first, as a chained request of a connection that holds
// `held` (TakeFromBudget), and is marked budgeted and chained; kNoBudget
// when there is no room. On kHanded `handedTo` is the thread's waiter, to be
// woken by the caller (Signal is done); otherwise `inbound` stays with the
// caller.
Handed HandToChain(std::uint64_t chain, const SocketLink* link, Inbound& inbound, const Waiter* self,
                   const Holding& held, Waiter*& handedTo);

// Takes every request out of `waiter`'s inbox (the calling thread's own),
// for a thread that gives up its wait: they are answered with errors.
std::deque<Inbound> TakeInbox(Waiter& waiter);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHAIN_H
