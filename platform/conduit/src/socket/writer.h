// FrameWriter: the write side of one socket connection.
//
// Many threads send frames through one connection: callers their requests,
// serving threads their replies. Each frame is queued; a thread that finds no
// write under way becomes the writer and sends its frame together with every
// frame queued meanwhile, several frames per system call. The others return
// at once: nobody sleeps on a write lock, and a busy connection needs fewer
// system calls and wakes the peer's reader once per batch instead of once per
// frame. Frames leave in the order they were queued, each one whole.
//
// A frame's payload is kept (by its shared pointer) until it has been written
// or dropped, so the thread that queued it may go on at once.
//
// Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H

#include "short_lock.h"
#include "socket/frame.h"

#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues a frame (sending it when no other thread is writing). False when
  // the socket has failed, now or before; `error` then says why when this
  // call saw the failure. A true result means the frame was handed on, not
  // that the peer has it.
  bool Send(const FrameHeader& header, std::shared_ptr<ByteStream> payload, std::string& error);
  bool Send(const FrameHeader& header, std::string bytes, std::string& error);

  // Drops what is queued; every later Send fails.
  void Close();

 private:
  struct Pending {
    unsigned char header[kFrameHeaderSize];
    bool headerInHeadroom = false;   // encoded in front of the payload, which then leaves as one part
    std::shared_ptr<ByteStream> payload;
    std::string bytes;
  };

  bool Enqueue(Pending&& pending, std::string& error);
  bool WriteQueued(std::string& error);

  const int fd_;
  ShortLock mutex_;
  std::vector<Pending> queue_;   // mutex_
  bool writing_ = false;         // mutex_: a thread is in WriteQueued
  bool closed_ = false;          // mutex_
  // The writer's own, reused from batch to batch.
  std::vector<Pending> batch_;
  std::vector<iovec> parts_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_WRITER_H
