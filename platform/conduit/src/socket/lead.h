// Lead: who reads a connection, and who reads it next.
//
// One thread at a time reads a connection (the leader). The others that
// care wait in one of three ways:
//   - callers waiting for their replies follow: they wait to be handed the
//     lead or their reply (followers, oldest first);
//   - idle serving threads that stay awake for a while spin: they watch for
//     the lead and for work without sleeping (spinners);
//   - idle serving threads that sleep wait in the kernel's watch of the
//     socket (epoll, one-shot): the kernel itself holds the lead for them
//     and wakes one of them when a frame arrives.
//
// This class decides; it does nothing itself. It holds no thread, makes no
// system call and takes no lock: the connection calls it under its own lock
// and carries out the decisions it returns (Effects) once that lock is
// released: hand the lead to that thread (wake its waiter), arm or disarm
// the kernel's watch, write the wake-up descriptor. So it can be tested
// from a table of situations, without threads.
//
// The lead passes (Pass) to a following caller first (it may read its own
// reply), then to a spinner (it notices at once, no wake-up), then to the
// kernel: the socket is armed, and when bytes are already buffered (a frame
// the last leader read but did not take), or when the connection is busy
// and a sleeping thread could stay awake for the next frame, one sleeping
// idle thread is woken. A thread whose spin ended with nothing read wakes
// nobody: else idle threads would wake each other for as long as the
// connection stays open.
//
// Arming. `Armed()` is what was decided last. The kernel disarms a one-shot
// watch by itself when it fires; the decision still says armed until the
// thread it woke reports it (KernelFired). In between, that thread is on its
// way to take the lead if the kernel still holds it, so no frame goes
// unnoticed; the next decision to arm is then a real change again.
//
// Counts the connection keeps for the decisions (passed in Situation):
// idle serving threads (sleeping or spinning) and spinning ones.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LEAD_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LEAD_H

#include <cstdint>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// A thread's place in the lead while it waits for it or holds it.
struct LeadSeat {
  bool isCall = false;       // a caller (follows); else an idle serving thread (spins)
  bool following = false;    // among the followers
  bool listed = false;       // among the spinners
};

class Lead {
 public:
  // At most this many idle serving threads of a connection stay awake at once.
  static constexpr unsigned kMostSpinners = 4;

  // What the connection must do once its lock is released.
  struct Effects {
    LeadSeat* handedTo = nullptr;   // tell this seat it leads now (and wake it)
    bool armChanged = false;        // make the kernel's watch what Armed() says
    bool wakeIdle = false;          // wake one sleeping idle serving thread
    void Merge(const Effects& other);
  };

  // What a decision to pass the lead depends on besides the lead itself.
  struct Situation {
    bool buffered = false;   // bytes of a next frame are already read into the buffer
    bool busy = false;       // the passer has just had a frame
    unsigned idle = 0;       // idle serving threads
    unsigned spinning = 0;   // of those, awake
    bool lost = false;
  };

  enum class Holder { kNobody, kKernel, kSeat };

  // Starts with the kernel holding the lead for the idle threads, armed.
  Lead();

  Holder Held() const { return holder_; }
  bool Leads(const LeadSeat& seat) const { return holder_ == Holder::kSeat && leader_ == &seat; }
  bool Armed() const { return armed_; }
  // Counts the decisions to arm or disarm: the kernel must end with the last.
  std::uint64_t ArmDecision() const { return armDecision_; }
  // A wake-up of the idle threads is written and not yet taken.
  bool WakeOutstanding() const { return wakeOutstanding_; }
  // Bytes are buffered that the idle threads must read without a new frame.
  bool LeadWanted() const { return leadWanted_; }
  bool HasSpinners() const { return !spinners_.empty(); }
  // Times the lead went from one thread to another: handed to a caller or
  // an awake thread, taken by a watcher, or taken by a thread the kernel
  // woke. A thread that takes back what was kept for it, or the socket from
  // the kernel while it is awake anyway, is not counted.
  std::uint64_t HandOvers() const { return handOvers_; }
  const std::vector<LeadSeat*>& Followers() const { return followers_; }

  // A caller has no reply yet. It leads when it already does or when only
  // the kernel (or nobody) held the lead: it then reads its own reply and
  // the sleeping idle threads are not woken for it (the watch is disarmed).
  // Otherwise it follows. True when it leads.
  bool CallerWaits(LeadSeat& caller, Effects& effects);
  // A caller stops waiting (its reply came, it serves a request handed to
  // it, or the connection is lost): it leaves the followers, and the lead
  // when it has it.
  void CallerLeaves(LeadSeat& caller, const Situation& situation, Effects& effects);
  // The reply of a following caller was delivered by the leader.
  void Delivered(LeadSeat& caller) { Unfollow(caller); }

  // The leader gives the lead up (see above for where it goes).
  void Pass(const Situation& situation, Effects& effects);
  // An idle serving thread that leads has read a request it serves itself,
  // and nothing else waits: a ping-pong of one request at a time, most
  // likely. A caller that follows still gets the lead, and on a busy
  // connection it goes where Pass sends it. Else the lead is kept for the
  // passer, which takes it back once it has answered (SpinnerLooks): the
  // other awake threads only watch the socket meanwhile (WatchesKept) and
  // take the lead when bytes come (TakeKept), so that in a ping-pong their
  // spin runs out and one thread answers it, while requests that come
  // faster are still read at once. With no thread awake to watch, the
  // kernel does.
  void PassToServe(LeadSeat& passer, const Situation& situation, Effects& effects);

  // A spinning idle thread looks: it takes the socket over when the kernel
  // held it (and disarms the watch, so no sleeping thread is woken for the
  // next frame) unless it is kept for another (PassToServe), or finds
  // itself handed the lead. True when it leads; else
  // it is listed among the spinners, to be handed the lead.
  bool SpinnerLooks(LeadSeat& spinner, Effects& effects);
  // A spinning idle thread stops spinning: it leaves the spinners, and
  // passes the lead on when it has it (not busy: it read nothing).
  void SpinnerLeaves(LeadSeat& spinner, const Situation& situation, Effects& effects);
  // The lead is kept for a serving thread and only awake threads watch the
  // socket for it: one of them takes it when bytes come.
  bool WatchesKept() const { return holder_ == Holder::kKernel && keptFor_ != nullptr && !armed_; }
  bool TakeKept(LeadSeat& spinner);
  // A spinning (or sleeping) thread is no longer awake: off the list, what
  // was kept for it is free, and when no awake thread watches any more the
  // kernel does again.
  void StopsSpinning(LeadSeat& spinner, Effects& effects);
  // Takes a spinner off the list (it is about to read).
  void Unlist(LeadSeat& spinner);

  // A sleeping idle thread was woken by the kernel for the socket (the
  // one-shot watch is disarmed now). True when it leads: the kernel held it.
  bool KernelFired(LeadSeat& thread);
  // A sleeping idle thread took the wake-up written for the idle threads.
  void WakeTaken() { wakeOutstanding_ = false; }
  // An idle thread looks for bytes left buffered for the idle threads. True
  // when there are and it leads now, to read them.
  bool TakeBuffered(LeadSeat& thread);
  // Bytes of a next frame are buffered while the kernel holds the lead (the
  // peer sent them right behind its handshake): no new byte will announce
  // them, so an idle thread is woken to read them.
  void BytesBuffered(Effects& effects);
  // Asks for one sleeping idle thread to be woken (for queued work, say);
  // once one is outstanding, the thread that takes it passes another on.
  // With `always` (the connection is lost), every call wakes.
  void RequestWake(Effects& effects, bool always = false);

 private:
  void Follow(LeadSeat& caller);
  void Unfollow(LeadSeat& caller);
  void TakeFor(LeadSeat& seat);
  void SetArmed(bool armed, Effects& effects);
  void KeepWatched(Effects& effects);

  Holder holder_ = Holder::kKernel;
  LeadSeat* leader_ = nullptr;           // when holder_ is kSeat
  LeadSeat* keptFor_ = nullptr;          // when holder_ is kKernel: only this spinner takes it over
  LeadSeat* returnTo_ = nullptr;         // kept for this one before a caller took it
  std::uint64_t handOvers_ = 0;
  bool armed_ = true;
  std::uint64_t armDecision_ = 0;
  bool leadWanted_ = false;
  bool wakeOutstanding_ = false;
  std::vector<LeadSeat*> followers_;     // callers, oldest first
  std::vector<LeadSeat*> spinners_;      // awake idle threads without the lead
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LEAD_H
