// FrameWriter: the write side of one connection.
//
// Many threads send frames through one connection: callers their requests,
// serving threads their replies, the reading thread the answers it gives
// itself (a request refused as busy). Each frame is queued; a thread that
// finds no write under way becomes the writer and sends its frame together
// with every frame queued meanwhile, several frames per system call. The
// others return at once: nobody sleeps on a write lock, and a busy connection
// needs fewer system calls and wakes the peer's reader once per batch
// instead of once per frame. Frames leave in the order they were queued,
// each one whole.
//
// Waiting. A writer whose peer does not take the bytes (the channel says
// kWouldBlock) waits for room, but only when it may: the thread that reads
// the connection never may, since a reader stuck in a write reads nothing,
// and two peers whose readers both wait for the other to read would wait for
// ever. A writer that may not wait leaves what the channel did not take
// queued, with no writer (Stalled); the next Send that may wait, or Flush,
// goes on with it. A writer that waits gives up when the peer has taken no
// byte for the stall time: the write fails, and the connection with it.
//
// A thread with a deadline of its own (a caller writing its request, or the
// reply to a request of its own chain) waits for room, and for reply room,
// only until then: what is left stays queued, as for a writer that may not
// wait, and the call gives up. A thread that must never write (the
// process's liveness watch, queueing a ping) only queues (kQueue).
//
// Bounds. The bytes of the frames the connection sends on its own account,
// replies and pongs, are counted: a reply sent with leave to wait waits
// while that backlog is over its limit, so a peer that sends requests (or
// pings) but reads nothing holds at most the limit, plus the replies of the
// threads that wait. The connection reads ReplyBacklog() to decide when to
// stop reading such a peer, and PongsQueued() to answer a ping only when no
// pong is on its way already. What a channel queues of its own (TLS: alerts,
// the answers to key updates) is bounded the same way (OverBacklog).
//
// A frame's payload is kept (by its shared pointer) until it has been
// written or dropped, so the thread that queued it may go on at once.
//
// Internal to the runtime; every operation is thread-safe.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H

#include "short_lock.h"
#include "socket/channel.h"
#include "socket/frame.h"
#include "thread_annotations.h"

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class FrameWriter {
 public:
  struct Limits {
    std::size_t replyBacklog = std::size_t{4} << 20;
    std::chrono::milliseconds stallTimeout{15000};
  };
  // kNo: write now what the channel takes, never wait; kYes: wait for room
  // (until `until` when one is given); kQueue: queue only, never write.
  enum class Wait { kNo, kYes, kQueue };
  using Until = std::optional<std::chrono::steady_clock::time_point>;

  FrameWriter(Channel& channel, Limits limits) : channel_(channel), limits_(limits) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues a frame (writing it when no other thread is writing). False when
  // the connection has failed, now or before; `error` then says why when this
  // call saw the failure. A true result means the frame was handed on, not
  // that the peer has it.
  bool Send(const FrameHeader& header, std::shared_ptr<ByteStream> payload, Wait wait, std::string& error,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) EXCLUDES(mutex_);
  bool Send(const FrameHeader& header, std::string bytes, Wait wait, std::string& error) EXCLUDES(mutex_);

  // Writes what a writer that could not wait left behind, waiting as a Send
  // with kYes does. True when there was nothing to do or all of it went.
  bool Flush(std::string& error) EXCLUDES(mutex_);

  // Waits while the replies queued are over their bound (or the channel's
  // own queue is), writing them when no other thread does. For the thread
  // that reads the connection, which reads no more of the peer's requests
  // meanwhile. False when the peer took no byte for the stall time (or the
  // connection failed).
  enum class Room {
    kMade,          // the backlog is within its bound
    kUntilPassed,   // the time given ran out first (what is left stays queued)
    kFailed,        // the peer took no byte for the stall time, or the connection failed
  };
  Room AwaitReplyRoom(std::string& error,
                      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) EXCLUDES(mutex_);
  // Whether what waits for the peer is over its bound: the replies and
  // pongs, or what the channel queued of its own.
  bool OverBacklog() const { return ReplyBacklog() > limits_.replyBacklog || channel_.OverBacklog(); }

  // Frames are queued and no thread is writing them.
  bool Stalled() const { return stalled_.load(std::memory_order_acquire); }
  // What the replies queued or being written hold (their bytes and a little
  // for each frame).
  std::size_t ReplyBacklog() const { return replyBacklog_.load(std::memory_order_relaxed); }
  // Pongs queued and not yet written.
  unsigned PongsQueued() const { return pongs_.load(std::memory_order_acquire); }
  // Since when the peer has taken no byte although there were bytes for it
  // (the writer last found the channel full); nullopt while it takes them.
  std::optional<std::chrono::steady_clock::time_point> BlockedSince() const;
  // Bytes dropped unsent by Close or a failure (what a peer that read
  // nothing left behind).
  std::size_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Drops what is queued; every later Send fails.
  void Close() EXCLUDES(mutex_);

 private:
  struct Pending {
    unsigned char header[kFrameHeaderSize];
    bool headerInHeadroom = false;   // encoded in front of the payload, which then leaves as one part
    bool isReply = false;            // a reply or a pong: counted in the backlog
    bool isPong = false;
    std::size_t size = 0;            // header and payload
    std::size_t cost = 0;            // what it holds while queued (the backlog counts this)
    std::shared_ptr<ByteStream> payload;
    std::string bytes;
  };

  static Pending Prepare(const FrameHeader& header, std::shared_ptr<ByteStream> payload, std::string bytes);
  bool Enqueue(Pending&& pending, Wait wait, std::string& error, Until until = std::nullopt) EXCLUDES(mutex_);
  // The writer's loop; the calling thread holds the writer's role.
  bool WriteQueued(Wait wait, std::string& error, Until until = std::nullopt) EXCLUDES(mutex_);
  // AwaitReplyRoom's loop: returns with mutex_ held.
  Room AwaitReplyRoomLocked(std::string& error, Until until) REQUIRES(mutex_);
  struct Sent {
    bool progressed = false;   // the channel took bytes
    bool blocked = false;      // and then no more
    bool failed = false;
  };
  Sent SendSome(std::string& error);
  bool NextBatch(bool& open) EXCLUDES(mutex_);
  bool LeaveStalled(const std::string& error) EXCLUDES(mutex_);
  // Fills parts_ from batch_ (from batchNext_ on).
  void GatherParts();
  Room AwaitRoom(std::chrono::steady_clock::time_point lastProgress, Until until, std::string& error);
  // Takes the counts of frames that leave the queue (written or dropped).
  void Uncount(const std::vector<Pending>& frames);
  void Fail(const std::string& error) EXCLUDES(mutex_);

  Channel& channel_;
  const Limits limits_;

  ShortLock mutex_;
  CondVar roomMade_;                                 // the reply backlog went down
  std::vector<Pending> queue_ GUARDED_BY(mutex_);
  bool writing_ GUARDED_BY(mutex_) = false;          // a thread holds the writer's role
  bool closed_ GUARDED_BY(mutex_) = false;
  int roomWaiters_ GUARDED_BY(mutex_) = 0;           // threads waiting in Enqueue for the backlog to go down
  std::atomic<bool> stalled_{false};                 // queued frames (or batch_) and no writer
  std::atomic<std::size_t> replyBacklog_{0};
  std::atomic<unsigned> pongs_{0};
  std::atomic<std::int64_t> blockedSince_{0};   // steady clock ticks; 0: not blocked
  std::atomic<std::size_t> dropped_{0};
  // The writer's own (whoever holds the role), kept from one writer to the
  // next when a writer that could not wait leaves a batch half sent.
  std::vector<Pending> batch_;
  std::size_t batchNext_ = 0;     // first frame of batch_ not yet in parts_
  std::vector<iovec> parts_;
  std::size_t partNext_ = 0;      // first part not yet sent whole
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H
