// Channel: the byte stream under one connection's frames.
//
// The frame reader and writer of a connection move bytes through a Channel,
// never through the descriptor itself, so that the same link runs over a
// local socket, plain TCP or TLS. Sending never blocks: a writer that must
// wait polls Descriptor() for writability (after Send said kWouldBlock) and
// tries again. Receiving blocks only when asked to (the one reader with
// nothing else to do and no time limit; it wakes when bytes arrive, the peer
// closes or Shutdown is called); a reader with a time limit polls
// Descriptor() itself, after asking HasPending(). Nobody is ever stuck
// inside a channel while it holds a lock of the link.
//
// Threads: one thread at a time receives (the connection's leader) and one
// thread at a time sends (the frame writer's current writer); the two may run
// at once. A channel that keeps state shared by both directions (TLS) guards
// it itself. Shutdown may be called from any thread, at any time.
//
// Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHANNEL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHANNEL_H

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vemra::proglibs::conduit::detail {

class Channel {
 public:
  enum class Io {
    kDone,         // some bytes moved (`moved` > 0)
    kWouldBlock,   // nothing can move now; wait on Descriptor() and try again
    kClosed,       // the peer closed its sending side in an orderly way (Receive only)
    kFault,        // the channel failed; `fault` says why, and it stays failed
  };

  virtual ~Channel() = default;

  // What to watch for readability and writability.
  virtual int Descriptor() const = 0;

  // Receives at most `size` bytes into `into`. Without `wait`, kWouldBlock
  // when none are there; with it, waits for at least one byte, the peer's
  // close or Shutdown (then kClosed or kFault).
  virtual Io Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved, std::string& fault) = 0;

  // Bytes that Receive can give although nothing new may arrive on the
  // descriptor (a TLS record already taken from the socket, say). A reader
  // about to wait on the descriptor asks this first.
  virtual bool HasPending() const = 0;

  // Takes as much of `parts` as it can without waiting; `moved` says how many
  // bytes. kWouldBlock when it took none because the peer does not read fast
  // enough (wait for writability, then call again). A channel may hold a
  // bounded amount of what it took (TLS: encrypted, not yet sent): Send with
  // no parts (count 0) sends that, and Backlog() says how much is left.
  virtual Io Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) = 0;
  virtual std::size_t Backlog() const { return 0; }
  // What the channel queued of its own while receiving (TLS: alerts, the
  // answers to key updates) has taken it past its bound: the connection
  // stops reading until the peer takes it (or drops a peer that takes none).
  virtual bool OverBacklog() const { return false; }

  // Stops both directions: a thread waiting on the descriptor wakes, later
  // calls fail. Idempotent.
  virtual void Shutdown() = 0;

  // Who is at the other end, for messages ("pid 42 (user 1000)",
  // "203.0.113.5:40312, certificate CN=rip-1").
  virtual std::string Describe() const = 0;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CHANNEL_H
