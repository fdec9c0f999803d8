// SocketLink: the I/O of one connection, its reading and its threads.
//
// Reading is leader/follower (socket/lead.h decides who reads): one thread at
// a time reads the connection, and whatever it reads it routes:
//   - a reply goes to the caller waiting for it (a leader that reads its own
//     reply first routes the frames already buffered behind it, then passes
//     the lead on and returns; one that reads another caller's hands it over
//     and keeps reading);
//   - a request of a chain whose thread waits in a call on this same
//     connection goes to that thread (socket/chain.h), or is served by the
//     leader itself when it is that thread;
//   - any other request is served on one of the link's serving threads: a
//     serving thread that reads one passes the lead on and serves it (after
//     taking in, without waiting, whatever else has arrived, so that the
//     requests behind it go to idle threads at once); a caller that reads one
//     queues it for an idle serving thread.
//
// One door. Every frame the leader reads passes one function (Admit) before
// it goes anywhere, and the bounds are applied there, for every way in:
//   - a request (handed to a waiting chain or for the serving threads, and a
//     one-way request) first takes its share of the process's budget of
//     requests and bytes in service (socket/budget.h: its connection's fair
//     share counts both), then the bound of where it goes: a waiting
//     thread's chain inbox (socket/chain.h), or `servingThreads` requests in
//     service on the connection's threads. Past any of them it gets a busy
//     error reply at once (a one-way request is dropped);
//   - a ping is answered with a pong only when no pong is queued already
//     (the one on its way answers it too), and pongs count in the reply
//     backlog: a peer that pings and reads nothing makes no memory;
//   - a reply goes to its caller, or breaks the connection when nobody
//     waits for it.
// A new kind of inbound frame has no other way in, so it cannot skip a bound.
//
// Deadlines. A caller's deadline is part of every branch of its wait
// (socket/call_wait.h decides, between every two steps): following, leading
// and reading for others (the read stops at the deadline also in the middle
// of a frame; the next reader goes on with it), serving requests of its own
// chain (looked at before each one), writing its request (a peer that does
// not read cannot hold it: the rest is left for a serving thread to write)
// and releasing the lead (which never waits). A call past its deadline
// returns DeadlineError at once; requests of its chain still queued for it
// get error replies.
//
// Staying awake. Waking a sleeping thread costs several microseconds on most
// machines, more than a whole call. So a caller waiting while another thread
// reads watches for its wake-up for `spinTime` before it sleeps, and up to
// four idle serving threads stay awake as long: one takes the socket over
// from the kernel's watch and polls it, so the peer's next frame wakes
// nobody; the others wait to be handed the lead or a request (Spin). Threads
// that stay awake hold one of the process's few spin permits (half its
// processors), so busy connections never crowd out real work, and a thread
// whose spin ended with nothing read wakes nobody, so an idle connection
// costs nothing. A thread that stops spinning for queued work takes it in
// the same hold of the lock and spins again afterwards: were it to let go
// first, another awake thread could take the work and this one would fall
// asleep on a busy connection.
//
// No thread stays: a thread of the process's watch (socket/watch.h) comes
// when the kernel reports the socket while nobody reads it, or when the
// connection asks for one (RequestWake: queued work, a flush, buffered
// bytes, the loss), serves until it has nothing to do and its spin is over,
// and goes back to the watch. So requests and the loss of the peer are seen
// with no thread waiting here, and an idle connection costs its socket only.
//
// Writing: every thread queues its frames on the FrameWriter, which sends
// those that meet in one system call (socket/writer.h). The thread that
// leads never waits for a write: what the peer does not take at once stays
// queued, and an idle serving thread is sent to finish it (Flush). The
// process's liveness watch only queues its pings (the same way), so that it
// never writes, nor encrypts, a busy connection's traffic.
//
// Threads: Call and Post from any thread; the serving threads are the
// link's. No lock of the link is held while a stub or any other user code
// runs, nor during a read, a write, a capture or any other system call: the
// decisions taken under the lock (hand the lead on, arm or disarm the kernel's
// watch, ask the watch for a thread) are carried out by the Locked
// guard once it has released the lock, so no path can forget them.
//
// Lock order: mutex_, then the chain registry's, then a Waiter's mutex
// (socket/chain.h); the writer's and the watch's locks are leaves, never held
// while another is taken.
//
// What mutex_ guards, and what each count means:
//   lead_         who reads (socket/lead.h)
//   pool_         the serving threads, their counts (idle, spinning, live,
//                 in service) and the requests queued for them (socket/pool.h)
//   held_         the requests admitted and not yet answered, and their
//                 bytes: those on the serving threads, queued for them, and
//                 handed to waiting chains; what the connection holds of the
//                 process's budget
//   calls_        callers waiting for a reply, by call id; a caller is in it
//                 from before its request is written until its reply is
//                 delivered or it gives up (loss, deadline)
//   flushWanted_  a writer that could not wait left frames queued; the next
//                 idle serving thread writes them
//   tornDown_     the end's tables were emptied after the loss (once)
//   started_      Start was called
//   abandoned_    ids of calls given up at their deadline whose replies
//                 may still come; such a reply is dropped, not a fault
// lost_ is also written under mutex_ (and read without it): from the moment it
// is set no frame is routed, every waiting caller returns and no thread starts.
//
// Loss: when the peer closes, a read or write fails or the peer breaks the
// protocol, Shutdown marks the link lost, wakes every waiting caller (their
// Call returns empty) and shuts the channel down; the end's tables are then
// emptied and its loss hooks run on a serving thread (or on the caller that
// saw the loss, when no serving thread is free). Queued requests are
// dropped then, so nothing the connection held outlives it.
//
// Ownership: the end (SocketEnd) owns the link; serving threads hold the link
// and only a weak reference to the end, so an end nobody holds goes away and
// takes the connection with it.
//
// The code: link.cpp (life, serving, writing, the loss, liveness),
// link_calls.cpp (Call and the caller's wait), link_routing.cpp (the door,
// routing and the lead's decisions), link_serving.cpp (the serving threads).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H

#include "short_lock.h"
#include "socket/budget.h"
#include "socket/call_wait.h"
#include "socket/chain.h"
#include "socket/channel.h"
#include "socket/frame.h"
#include "socket/lead.h"
#include "socket/pool.h"
#include "socket/watch.h"
#include "socket/writer.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/runtime_view.h>
#include <vemra/proglibs/conduit/settings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class SocketEnd;

struct LinkOptions {
  std::size_t frameLimit = std::size_t{64} << 20;
  unsigned servingThreads = 64;
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::microseconds spinTime{100};   // see SocketSettings::spinTime
  std::chrono::milliseconds frameTimeout{30000};
  FrameWriter::Limits writer;
  // A network connection (tcp:, tls:): it takes ping and pong frames, and
  // its peer is in this process when its endpoint says so (net_address.h).
  bool network = false;
  std::chrono::milliseconds liveness{10000};   // see SocketSettings::liveness
};

// The options of a new connection, from the transport's settings.
LinkOptions LinkOptionsFrom(const SocketSettings& settings);

class SocketLink : public std::enable_shared_from_this<SocketLink>, public Watched {
 public:
  // Takes over a connected channel whose handshake is done and its place in
  // the kernel's watch (made first by the caller: it is what may fail, for
  // want of descriptors for the process's first connection or of kernel
  // memory, and the client can then still be told); `reader`
  // may hold bytes that followed the handshake. `peer` names the other side
  // in reports.
  SocketLink(std::unique_ptr<Channel> channel, std::unique_ptr<KernelWatch> watch, std::unique_ptr<FrameReader> reader,
             std::string peer, const LinkOptions& options);
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  // Once, before Start: the end whose requests this link serves.
  void Attach(const std::weak_ptr<SocketEnd>& end);
  // Before Start: writes a frame of the handshake (the server's welcome)
  // straight through the channel, by `deadline`.
  bool WriteHandshake(const FrameHeader& header, const std::string& payload, Clock::time_point deadline,
                      std::string& error) {
    return WriteFrameBy(*channel_, header, payload.data(), payload.size(), deadline, error);
  }
  // Once: hands the socket to the process's watch. `first` (may be empty)
  // runs on a thread of the watch before that thread reads anything; no
  // thread is started for the connection.
  void Start(std::function<void()> first);

  // Sends a request and waits for its reply, at most until `deadline` when
  // one is given. Returns the reply; empty when the connection is or gets
  // lost. RemoteError when the peer answered with an error, DeadlineError
  // when the deadline passed first (the reply is dropped when it comes).
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request,
                                   std::optional<Clock::time_point> deadline = std::nullopt);
  // Sends a one-way request; false when the connection is lost.
  bool Post(std::shared_ptr<ByteStream> request);

  // Marks the link lost (idempotent). `fault` is empty for an orderly close,
  // else the reason, which is reported.
  void Shutdown(const std::string& fault);
  // The end goes: Shutdown without asking for a thread to see the loss,
  // then JoinThreads.
  void Close();
  // After Shutdown: waits for the threads serving the connection to leave
  // it, except the calling thread when it is one of them; no thread comes
  // to it afterwards.
  void JoinThreads();

  bool IsLost() const { return lost_.load(); }
  const std::string& Peer() const { return peer_; }
  const LinkOptions& Options() const { return options_; }

  // Liveness (network connections, socket/liveness.h): the number of bytes
  // received so far, which changes whenever the peer is heard from (also in
  // the middle of a long frame), and a ping the peer answers with a pong.
  // QueuePing never writes: a thread of the connection sends it. False once
  // lost.
  std::uint64_t BytesReceived() const { return reader_->BytesReceived(); }
  bool QueuePing();

  // What its threads handed each other so far (runtime_view.h).
  conduit::HandOverCounts HandOvers() EXCLUDES(mutex_);

  // Serves a request read from this link and writes its answer.
  void Serve(Inbound& inbound);
  // Answers a request read from this link with an error, unserved (its
  // chain's caller gave up).
  void Refuse(Inbound& inbound, const std::string& reason);

 private:
  // A caller waiting in Call for its reply. `done` and `reply` are written by
  // the leader that reads the reply, under mutex_ and the waiter's mutex, and
  // read under either.
  struct PendingCall : Seat {
    std::uint64_t id = 0;
    bool done = false;
    Frame reply;
  };
  using ServingThread = ServingPool::Thread;
  // What became of a frame read by a leader. Admit gives the first eight;
  // Take answers the busy kinds, kPong and kFault itself and adds kIdle
  // (nothing had arrived) and kLost (the link is shut down).
  enum class Routed { kContinue, kMine, kServe, kPong, kBusy, kBusyProcess, kBusyChain, kFault, kIdle, kLost };

  // Holds mutex_ for a scope, and carries out what was decided under it once
  // mutex_ is released: the wake-ups of waiting threads (declared first, so
  // issued last), the kernel's arming, the asking for a thread of the
  // process's watch.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(SocketLink& link) ACQUIRE(link.mutex_);
    ~Locked() RELEASE();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // For the waits that must release the lock in the middle of a scope;
    // Unlock carries out what was decided so far.
    void Unlock() RELEASE();
    void Relock() ACQUIRE();
    Lead::Effects& effects() { return effects_; }
    // Marks `waiter` woken now (a waiter that spins sees it) and wakes it
    // once the lock is released; its state must be set before.
    void Wake(Waiter& waiter);

   private:
    static constexpr std::size_t kMostWakes = 8;
    SocketLink& link_;
    Lead::Effects effects_;
    Waiter* wakes_[kMostWakes] = {};
    std::size_t wakeCount_ = 0;
    bool locked_ = true;
  };

  // Callers (link_calls.cpp).
  using Deadline = std::optional<Clock::time_point>;
  // Waits until the call's end, which it returns: kTakeReply, kLost or kGiveUp.
  CallWait::Step Await(PendingCall& call, Deadline deadline);
  // What the caller's wait looks at: all but the lead (without the link's
  // lock), then the lead and the reply again (under it).
  CallWait::Situation LooksOutside(PendingCall& call, Deadline deadline) const;
  CallWait::Situation Looks(PendingCall& call, CallWait::Situation outside) REQUIRES(mutex_);
  // Reads as the leader until the call's wait has another step to take;
  // true when it read its own reply (and has passed the lead on).
  bool LeadAsCaller(PendingCall& call, Deadline deadline);
  // Sleeps (after a short spin) until the caller is woken or its deadline passes.
  void Follow(PendingCall& call, Deadline deadline, std::uint32_t seen);
  // A leading caller that has read its own reply: routes the frames that
  // are already buffered (and, when other callers wait, what else has
  // arrived) before it passes the lead on, since passing it to a sleeping
  // thread costs a wake-up that the replies behind this one would wait for.
  void ReleaseLead(PendingCall& call);
  // Serves, or refuses, the requests of the caller's chain handed to its waiter.
  static void ServeInbox(Waiter& waiter);
  static void RefuseInbox(Waiter& waiter, const std::string& reason);

  // Serving threads: a thread of the process's watch comes (Woken), serves
  // until it has nothing to do and its spin is over, and leaves.
  bool Woken(bool socket) override;
  void ServeLoop(ServingThread& self, bool socket);
  void LeaveConnection(ServingThread& self, Locked& lock) REQUIRES(mutex_);
  bool ServesThisThread() const;
  // What an idle serving thread looks for first, in this order: frames a
  // writer left behind, queued requests, bytes buffered for the idle
  // threads. True when it found some and did it.
  bool TakeWork(ServingThread& self, Locked& lock) REQUIRES(mutex_);
  // Reads as the leader without waiting. Returns true when it still leads
  // (only with `keepLead`, once nothing more has arrived).
  bool LeadAsServer(ServingThread& self, bool keepLead);
  // An idle serving thread stays awake a while before it sleeps (unless
  // enough others already do). True when it stopped for work queued
  // meanwhile (the connection is busy), false when its time ran out. It
  // comes back with the lock held, as it was called.
  bool Spin(ServingThread& self, Locked& lock) REQUIRES(mutex_);
  static void Pause();
  // Bytes wait on the socket (or in the channel), seen without reading them.
  bool Readable();

  // Takes the outcome of one read by the leader `self`: routes the frame
  // (work to serve lands in `work`), answers a request past the bound, or
  // shuts the link down when the read or the frame failed.
  Routed Take(FrameReader::Status status, Frame& frame, Seat& self, Inbound& work, std::string& fault);
  // The one door (see above).
  Routed Admit(Frame& frame, Seat& self, Inbound& toServe, std::string& fault, Locked& lock) REQUIRES(mutex_);
  Routed AdmitRequest(Frame& frame, Seat& self, Inbound& toServe, Locked& lock) REQUIRES(mutex_);
  Routed DeliverReply(Frame& frame, Seat& self, std::string& fault, Locked& lock) REQUIRES(mutex_);
  // A request enters the connection's holding once admitted (Hold; chained:
  // for a thread waiting in its chain), and leaves it answered or refused
  // (Answered, which takes the lock and gives its share of the process's
  // budget back), or dropped unserved (Unhold).
  void Hold(std::size_t bytes, bool chained) REQUIRES(mutex_);
  void Answered(const Inbound& inbound) EXCLUDES(mutex_);
  void Unhold(std::size_t bytes) REQUIRES(mutex_);

  // Decisions, under mutex_.
  Lead::Situation Situation(bool busy) const REQUIRES(mutex_);
  void PassLead(bool busy, Locked& lock) REQUIRES(mutex_);
  // A serving thread that leads passes the lead on to serve what it read
  // (Lead::PassToServe).
  void PassLeadToServe(Seat& self, bool busy, Locked& lock) REQUIRES(mutex_);
  // What follows any passing of the lead: tell who leads now.
  void Passed(Locked& lock) REQUIRES(mutex_);
  void CallerLeaves(PendingCall& call, bool busy, Locked& lock) REQUIRES(mutex_);
  // Tells the seat the lead was handed to (if any); the wake-up waits for the unlock.
  void Tell(Locked& lock) REQUIRES(mutex_);
  // Let go of the lock in the middle of a function that was handed the
  // guard (and take it again), so that the analysis follows the lock.
  void Release(Locked& lock) RELEASE(mutex_);
  void Retake(Locked& lock) ACQUIRE(mutex_);

  // `reason` is one of the link's two, made once: a peer that sends request
  // after request past the bounds costs one small frame each, no copy.
  void AnswerBusy(const Frame& frame, const std::shared_ptr<ByteStream>& reason);
  // Whether the leader may read on: while more replies than their bound wait
  // for the peer to read them, it reads none of the peer's requests, and
  // waits, until `until` when one is given (false when the peer is dropped
  // for reading nothing, or the time ran out first). After many frames in a
  // row that it could do nothing with, it first pauses a moment (not past
  // `until`; a serving thread counts as idle meanwhile).
  bool MayRead(Deadline until = std::nullopt, bool servingThread = false);
  // Whether requests of the peer are being served (read without the lock:
  // a hint for the reader only).
  bool RequestsInService() const NO_THREAD_SAFETY_ANALYSIS { return pool_.InService() > 0; }
  void TearDown();
  bool Write(const FrameHeader& header, std::shared_ptr<ByteStream> payload, FrameWriter::Wait wait,
             Deadline until = std::nullopt);
  bool WriteBytes(const FrameHeader& header, std::string bytes, FrameWriter::Wait wait);
  // After a write that could not wait left frames queued: an idle serving
  // thread is sent to write them.
  void WantFlush();

  const std::unique_ptr<Channel> channel_;
  const std::unique_ptr<KernelWatch> watch_;
  const std::unique_ptr<FrameReader> reader_;   // used by the leader only
  // Frames that gave the reader nothing to do (requests refused busy for
  // their chain, pings, pongs), less those since that gave it work: used by
  // the leader only. Past a
  // bound the reader pauses (MayRead), so that the peer's sends block on
  // the socket's buffer instead of taking the processors that honest
  // connections need.
  std::uint32_t fruitless_ = 0;
  bool queuedBehind_ GUARDED_BY(mutex_) = false;   // the last request admitted waits behind others of its chain
  // Replies and requests read by one thread for another (HandOvers; the
  // lead's own hand-overs Lead counts).
  std::uint64_t repliesHandedOver_ GUARDED_BY(mutex_) = 0;
  std::uint64_t requestsHandedOver_ GUARDED_BY(mutex_) = 0;
  const std::string peer_;
  const LinkOptions options_;
  const bool peerIsThisProcess_;   // see Route: no chain hand-over across a loop within the process
  std::weak_ptr<SocketEnd> end_;
  // Traffic capture (capture.h): this link's serial, and the recording of
  // one message frame as this end sends or receives it.
  const std::uint32_t captureSerial_;
  const std::shared_ptr<ByteStream> busyThreads_;   // the reasons of the busy replies
  const std::shared_ptr<ByteStream> busyProcess_;
  const std::shared_ptr<ByteStream> busyChain_;
  void Capture(const FrameHeader& header, const unsigned char* data, std::size_t size, bool received);

  FrameWriter writer_;
  // Read all the time by threads that stay awake: on a cache line of its
  // own, apart from what every call writes (the lock, the call ids).
  alignas(64) std::atomic<bool> lost_{false};
  alignas(64) std::atomic<std::uint64_t> nextCallId_{0};

  ShortLock mutex_;
  Lead lead_ GUARDED_BY(mutex_);
  ServingPool pool_ GUARDED_BY(mutex_);
  Holding held_ GUARDED_BY(mutex_);
  std::vector<PendingCall*> calls_ GUARDED_BY(mutex_);
  bool flushWanted_ GUARDED_BY(mutex_) = false;
  bool tornDown_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  std::function<void()> first_ GUARDED_BY(mutex_);   // the connect hook, for the first thread that comes
  bool joined_ GUARDED_BY(mutex_) = false;           // JoinThreads was called: no thread comes any more
  CondVar threadsLeft_;                              // the last thread left a joined connection
  // A busy reply went to a peer whose replies are over their bound: it sends
  // requests past every bound and reads nothing, so reading stops at once.
  std::atomic<bool> flooding_{false};
  std::unordered_set<std::uint64_t> abandoned_ GUARDED_BY(mutex_);
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H
