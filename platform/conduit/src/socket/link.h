// SocketLink: the I/O of one socket connection, its reading and its threads.
//
// Reading is leader/follower: one thread at a time (the leader) reads the
// socket, and whatever it reads it routes:
//   - a reply goes to the caller waiting for it (a leader that reads its own
//     reply first routes the frames already buffered behind it, then passes
//     the lead on and returns; one that reads another caller's hands it over
//     and keeps reading);
//   - a request of a chain whose thread waits in Send in this process goes to
//     that thread (socket/chain.h), or is served by the leader itself when it
//     is that thread;
//   - any other request is served on one of the link's serving threads: a
//     serving thread that reads one passes the lead on and serves it (after
//     taking in, without waiting, whatever else has arrived, so that the
//     requests behind it go to idle threads at once); a caller that reads one
//     queues it for an idle serving thread. At most `servingThreads` requests
//     are in service at once; past that a request gets an error reply at once.
//
// The lead passes to a waiting caller first (it may read its own reply), then
// to an idle serving thread that is still awake, then to the sleeping idle
// threads: they wait in epoll_wait() on the socket, armed one-shot, so the
// kernel wakes exactly one of them for the next frame. A caller that finds
// the socket left to idle threads takes the lead from them without waking
// anyone (it disarms the socket and reads its own reply).
//
// Staying awake. Waking a sleeping thread costs several microseconds on most
// machines, more than a whole call. So a caller waiting while another thread
// reads watches for its wake-up for `spinTime` before it sleeps, and up to
// four idle serving threads stay awake as long: one takes the socket over
// from the kernel's watch and polls it, so the peer's next frame wakes
// nobody; the others wait to be handed the lead or a request (Spin). A
// caller that finds such a thread reading leaves the lead with it and waits
// awake: the reply reaches it without a wake-up, while a caller that read
// itself would sleep in the read.
// A thread handed the lead stays awake as long again, and one that is awake
// and must leave the socket to the kernel wakes a sleeping idle thread to
// stay awake too, so that on a busy connection the lead goes round between
// threads that are awake, with no system call.
// Threads that stay awake hold one of the process's few spin permits (half
// its processors), so busy connections never crowd out real work.
//
// One serving thread always stays (it reads when nobody calls, so requests
// and the loss of the peer are seen); idle ones beyond it end after a while.
//
// Writing: every thread queues its frames on the FrameWriter, which sends
// those that meet in one system call (socket/writer.h).
//
// Threads: Call and Post from any thread; the serving threads are the
// link's. No lock of the link is held while a stub or any other user code
// runs, nor during a blocking read or write; the system calls that arm the
// socket or wake threads are made after the lock is released (Locked).
//
// Loss: when the peer closes, a read or write fails or the peer breaks the
// protocol, Shutdown marks the link lost, wakes every waiting caller (their
// Call returns empty) and shuts the socket down; the end's tables are then
// emptied and its loss hooks run on a serving thread (or on the caller that
// saw the loss, when no serving thread is free).
//
// Ownership: the end (SocketEnd) owns the link; serving threads hold the link
// and only a weak reference to the end, so an end nobody holds goes away and
// takes the connection with it.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H

#include "socket/chain.h"
#include "socket/fd.h"
#include "socket/frame.h"
#include "socket/writer.h"
#include "short_lock.h"

#include <vemra/proglibs/conduit/capture.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class SocketEnd;

struct LinkOptions {
  std::size_t frameLimit = std::size_t{64} << 20;
  unsigned servingThreads = 64;
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::microseconds spinTime{100};   // see SocketSettings::spinTime
};

class SocketLink : public std::enable_shared_from_this<SocketLink> {
 public:
  // Takes over a connected socket whose handshake is done; `reader` may hold
  // bytes that followed the handshake. `peer` names the other side in reports.
  SocketLink(UniqueFd socket, std::unique_ptr<FrameReader> reader, std::string peer, const LinkOptions& options);
  ~SocketLink();
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  // Once, before Start: the end whose requests this link serves.
  void Attach(const std::weak_ptr<SocketEnd>& end);
  // Once: starts the first serving thread, which runs `first` (may be empty)
  // before it reads anything.
  void Start(std::function<void()> first);

  // Sends a request and waits for its reply. Returns the reply; empty when
  // the connection is or gets lost. RemoteError when the peer answered with
  // an error.
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request);
  // Sends a one-way request; false when the connection is lost.
  bool Post(std::shared_ptr<ByteStream> request);

  // Marks the link lost (idempotent). `fault` is empty for an orderly close,
  // else the reason, which is reported.
  void Shutdown(const std::string& fault);
  // After Shutdown: waits for the serving threads to end, except the calling
  // thread when it is one of them.
  void JoinThreads();

  bool IsLost() const { return lost_.load(); }
  const std::string& Peer() const { return peer_; }

  // Serves a request read from this link and writes its answer.
  void Serve(Inbound& inbound);

 private:
  struct Seat;
  struct PendingCall;
  struct ServingThread;
  // What became of a frame read by a leader. Route gives the first five;
  // Take answers kBusy and kFault itself and adds kIdle (nothing had
  // arrived) and kLost (the link is shut down).
  enum class Routed { kContinue, kMine, kServe, kBusy, kFault, kIdle, kLost };

  static void ThreadMain(std::shared_ptr<SocketLink> link, ServingThread* self, std::function<void()> first);
  void ServeLoop(ServingThread& self);
  // Reads as the leader without waiting. Returns true when it still leads
  // (only with `keepLead`, once nothing more has arrived).
  bool LeadAsServer(ServingThread& self, bool keepLead);
  // An idle serving thread stays awake a while before it sleeps (under the
  // lock, which it releases between looks).
  void Spin(ServingThread& self, std::unique_lock<ShortLock>& lock);
  void List(ServingThread& self);
  void Unlist(ServingThread& self);
  static void Pause();
  void Await(PendingCall& call);
  void LeadAsCaller(PendingCall& call);
  // A leading caller that has read its own reply: routes the frames that
  // are already buffered (and, when other callers wait, what else has
  // arrived) before it passes the lead on, since passing it to a sleeping
  // thread costs a wake-up that the replies behind this one would wait for.
  void ReleaseLead(PendingCall& call);
  // Takes the outcome of one read by the leader `self`: routes the frame
  // (work to serve lands in `work`), answers a request past the bound, or
  // shuts the link down when the read or the frame failed.
  Routed Take(FrameReader::Status status, Frame& frame, Seat& self, Inbound& work, std::string& fault);

  // Holds mutex_ for a scope. The system calls that the holder's decisions
  // need (arming the socket, the wake-up descriptor) and the wake-ups of
  // waiting threads are made once mutex_ is released, so that no thread
  // waits for them on the lock.
  class Locked {
   public:
    explicit Locked(SocketLink& link);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    const DeferredWakes wakes_;   // declared first: issued after the unlock
    SocketLink& link_;
  };

  // Makes the kernel's view of the socket what was decided under mutex_.
  // Called without mutex_, after every scope that may have decided.
  void ApplyKernelState();

  // Under mutex_.
  Routed Route(Frame& frame, Seat& self, Inbound& toServe, std::string& fault);
  // `busy`: the passer has just had a frame (see the wake-up in PassLead).
  void PassLead(bool busy = true);
  void GiveLead(Seat& seat);
  bool Spawn(std::function<void()> first = {});
  void Arm();
  void Disarm();
  void Wake();
  void AddFollower(Seat& seat);
  bool RemoveFollower(Seat& seat);
  void ReapFinished(std::vector<std::thread>& finished);

  void AnswerBusy(const Frame& frame);
  void TearDown();
  bool Write(const FrameHeader& header, std::shared_ptr<ByteStream> payload);
  bool WriteBytes(const FrameHeader& header, std::string bytes);

  const UniqueFd socket_;
  const UniqueFd wake_;    // eventfd: queued work, bytes waiting in the buffer, or the loss
  const UniqueFd events_;  // epoll: the socket (one-shot) and wake_, for idle serving threads
  const std::unique_ptr<FrameReader> reader_;   // used by the leader only
  const std::string peer_;
  const LinkOptions options_;
  const bool peerIsThisProcess_;   // see Route: no chain hand-over across a loop within the process
  std::weak_ptr<SocketEnd> end_;
  // Traffic capture (capture.h): this link's serial, and the recording of
  // one message frame as this end sends or receives it.
  const std::uint32_t captureSerial_ = capture::NewConnectionSerial();
  void Capture(const FrameHeader& header, const unsigned char* data, std::size_t size, bool received);

  FrameWriter writer_;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> nextCallId_{0};

  ShortLock mutex_;
  std::unique_ptr<Seat> idleThreads_;   // stands for "the idle serving threads" as the leader
  Seat* leader_ = nullptr;              // who reads
  bool armed_ = false;                  // the socket is armed in events_
  bool leadWanted_ = false;             // the buffer holds bytes for the idle threads to read
  bool wakeWanted_ = false;             // wake_ is to be written (ApplyKernelState)
  bool wakeOutstanding_ = false;        // wake_ is written and no idle thread has taken it yet
  std::uint64_t armSeq_ = 0;            // counts the decisions to arm or disarm
  std::atomic<bool> kernelPending_{false};   // a decision waits for ApplyKernelState
  ShortLock armMutex_;                  // held while the arming is changed in the kernel; before mutex_
  std::uint64_t armApplied_ = 0;        // armMutex_: the decision the kernel has
  std::vector<PendingCall*> calls_;     // waiting for their replies
  std::vector<Seat*> followers_;        // callers waiting for the lead or their reply
  std::deque<Inbound> queue_;           // requests for the idle serving threads
  std::list<ServingThread> threads_;
  unsigned liveThreads_ = 0;
  std::vector<ServingThread*> spinners_;   // idle threads awake, without the lead, that can take it
  unsigned spinning_ = 0;               // idle threads awake (listed or leading)
  unsigned idle_ = 0;                   // serving threads in their wait for work or a frame
  unsigned inService_ = 0;              // pooled requests queued or being served
  bool tornDown_ = false;
  bool started_ = false;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LINK_H
