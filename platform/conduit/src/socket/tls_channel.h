// TLS over a connected TCP socket: the handshake driver of both roles, and
// the Channel (socket/channel.h) the frames travel through afterwards.
//
// OpenSSL reads and writes memory buffers here, never the socket: the socket
// system calls are made by the channel itself, outside every lock but the
// socket's own (SocketCalls, which keeps a reader's and a writer's calls
// from meeting in the kernel), and the machines have no kernel TLS. One `SSL` object serves both directions, and
// OpenSSL does not let two threads use it at once, so every call into it is
// made under the channel's one short lock (`ssl_`), and nothing that takes
// long happens under it: no system call, no wait, at most one record's
// encryption or decryption. Lock order: nothing is taken while `ssl_` is held.
//
// Bytes the SSL object produced (records of application data, alerts, the
// reply to a key update) queue in `pending_`; one thread at a time, the one
// that holds `sending_`, moves them to the socket from a buffer of its own
// (`flight_`), so records leave whole and in order even when the reader and
// the writer both produce some. The queue is bounded (kBacklogLimit): Send
// encrypts no more while that much waits, and says kWouldBlock; what the
// reading side adds on its own (alerts, answers to key updates) counts in
// the same queue, and once it takes the queue past its bound (OverBacklog)
// the connection reads no more until the peer has taken some; a peer that
// keeps asking for answers and takes none is dropped past a hard bound
// (kOwnBacklogLimit).
//
// Post-handshake records (session tickets, key updates) are handled by
// whichever direction meets them; nothing waits for them. An orderly
// close_notify from the peer is kClosed; so is a TCP close without one,
// since frames carry their own length and a cut frame is noticed by the
// frame reader. Every other failure is kFault with a reason in words, and
// the channel stays failed.
//
// Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CHANNEL_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CHANNEL_H

#include "short_lock.h"
#include "socket/channel.h"
#include "socket/fd.h"
#include "socket/plain_channel.h"
#include "socket/tls_context.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class TlsChannel : public Channel {
 public:
  // At most this much encrypted data waits for the socket.
  static constexpr std::size_t kBacklogLimit = 256 * 1024;

  // Takes over an SSL object whose handshake is complete (TlsHandshake::Finish),
  // its socket, and the bytes of both directions not yet moved.
  TlsChannel(std::shared_ptr<TlsContext> context, SSL* ssl, UniqueFd socket, TlsPeer peer,
             std::vector<unsigned char> unsent);
  ~TlsChannel() override;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  int Descriptor() const override { return socket_.Get(); }
  // With `wait`, waits on the socket (outside every lock) until a whole
  // record's bytes are there, the peer closes, or Shutdown.
  Io Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved, std::string& fault) override;
  bool HasPending() const override;
  // With no parts: kDone when nothing is left to send, kWouldBlock while
  // some is (wait for writability and call again).
  Io Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) override;
  std::size_t Backlog() const override { return backlog_.load(std::memory_order_acquire); }
  // Past the bound by more than the encryption of a full queue adds.
  bool OverBacklog() const override { return Backlog() > kBacklogLimit + kBacklogLimit / 8; }
  // What the reading side may queue of its own before the peer, which takes
  // none of it, is dropped (Receive fails).
  static constexpr std::size_t kOwnBacklogLimit = 4 * kBacklogLimit;
  // Sends close_notify when no other thread is sending at that moment (the
  // peer then sees an orderly end), then shuts the socket down.
  void Shutdown() override;
  std::string Describe() const override { return peer_.Describe(); }

  const TlsPeer& Peer() const { return peer_; }
  // Rotates this side's traffic keys and asks the peer to rotate its own
  // (TLS 1.3), for connections that live long. Called by the sending thread.
  void UpdateKeys();
  // The negotiated protocol and cipher suite ("TLSv1.3 TLS_AES_256_GCM_SHA384").
  std::string Cipher() const;

 private:
  // Moves what SSL wrote into `pending_`.
  void TakeOutput() REQUIRES(ssl_);
  // Records the failure (first one wins) and returns kFault.
  Io FailLocked(std::string reason, std::string& fault) REQUIRES(ssl_);
  // Sends queued bytes while the socket takes them, if no other thread is
  // sending. kDone: nothing left; kWouldBlock: some left; kFault.
  Io Flush(std::string& fault) EXCLUDES(ssl_);

  const std::shared_ptr<TlsContext> context_;
  const UniqueFd socket_;
  const TlsPeer peer_;
  SocketCalls calls_;   // the socket's system calls (see plain_channel.h)

  mutable ShortLock ssl_;
  // The pointers never change; what they point to is used under ssl_ only.
  SSL* const ssl_object_ PT_GUARDED_BY(ssl_);
  BIO* const in_ PT_GUARDED_BY(ssl_);    // ciphertext from the socket
  BIO* const out_ PT_GUARDED_BY(ssl_);   // ciphertext for the socket
  std::vector<unsigned char> pending_ GUARDED_BY(ssl_);
  bool sending_ GUARDED_BY(ssl_) = false;   // a thread owns flight_
  std::string failure_ GUARDED_BY(ssl_);    // set once; the channel is then failed
  bool closed_ GUARDED_BY(ssl_) = false;    // close_notify or the end of the TCP stream came
  bool starved_ GUARDED_BY(ssl_) = false;   // what `in_` holds is no whole record

  // Owned by the thread that holds `sending_`.
  std::vector<unsigned char> flight_;
  std::size_t flightSent_ = 0;
  // Owned by the receiving thread / the sending thread.
  std::vector<unsigned char> inbox_;
  std::vector<unsigned char> staging_;

  std::atomic<std::size_t> backlog_{0};   // pending_ plus what is left of flight_
  std::atomic<bool> shut_{false};
};

// The TLS handshake of one connection, driven by readiness so that a server
// can run many at once on one thread: call Advance first and whenever the
// socket is ready for what it asked for, until it says kDone or kFailed.
// The caller keeps the time: at its deadline it calls TimedOut. One thread
// at a time; no lock.
class TlsHandshake {
 public:
  enum class Step {
    kWantRead,    // wait until the socket is readable
    kWantWrite,   // wait until it is writable
    kDone,        // Finish() gives the channel
    kFailed,      // Failure() says why
  };

  // `host` (client): the name or address dialled, the server's certificate
  // must be for it. `remote`: the peer's address, for messages.
  TlsHandshake(std::shared_ptr<TlsContext> context, UniqueFd socket, const std::string& host, bool hostIsAddress,
               std::string remote);
  ~TlsHandshake();
  TlsHandshake(const TlsHandshake&) = delete;
  TlsHandshake& operator=(const TlsHandshake&) = delete;

  Step Advance();
  int Descriptor() const { return socket_.Get(); }
  // Ends a handshake that has not finished: "handshake timeout: ...".
  void TimedOut(std::chrono::milliseconds limit);
  const std::string& Failure() const { return failure_; }
  // After kFailed: the peer (a client) sent a plaintext runtime hello, so it
  // reads the runtime's plaintext frames, and a refusal it can read tells it
  // what went wrong.
  bool PeerSentPlaintextHello() const { return plaintextHello_; }
  // After kDone: who the peer is.
  const TlsPeer& Peer() const { return peer_; }
  // After kDone, once: the channel, owning the socket.
  std::unique_ptr<TlsChannel> Finish();

 private:
  Step Fail(std::string reason);
  bool CheckFirstBytes(const unsigned char* bytes, std::size_t size);
  void TakeOutput();

  std::shared_ptr<TlsContext> context_;
  UniqueFd socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::vector<unsigned char> unsent_;
  std::size_t unsentOffset_ = 0;
  std::string remote_;
  std::string failure_;
  TlsPeer peer_;
  bool received_ = false;     // some byte came from the peer
  bool completed_ = false;    // SSL's part is done; what is left is sending
  bool plaintextHello_ = false;
  Step step_ = Step::kWantWrite;
};

// Runs `handshake` to its end on the calling thread, waiting on the socket
// until `deadline` (`limit` is the time limit the deadline stands for, for
// the message). True when it finished; otherwise Failure() says why.
bool RunHandshake(TlsHandshake& handshake, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds limit);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_TLS_CHANNEL_H
