#include "socket/tls_channel.h"

#include <openssl/err.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vemra::proglibs::conduit::detail {
namespace {

// One TLS record's worth of plaintext, and a little more than one record of
// ciphertext.
constexpr std::size_t kRecord = 16 * 1024;
constexpr std::size_t kInbox = 2 * kRecord + 1024;

// TLS record types and the first byte of a runtime frame's kind.
constexpr unsigned char kAlertRecord = 0x15;
constexpr unsigned char kHandshakeRecord = 0x16;

void AppendOutput(BIO* out, std::vector<unsigned char>& into) {
  const std::size_t ready = BIO_ctrl_pending(out);
  if (ready == 0) return;
  const std::size_t at = into.size();
  into.resize(at + ready);
  const int got = BIO_read(out, into.data() + at, static_cast<int>(ready));
  into.resize(at + static_cast<std::size_t>(std::max(got, 0)));
}

std::string SystemFailure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Looks like the header of a runtime frame (socket/frame.h): a length, a
// known kind, three zero bytes.
bool LooksLikeFrame(const unsigned char* bytes, std::size_t size, unsigned char kind) {
  return size >= 8 && bytes[4] == kind && bytes[5] == 0 && bytes[6] == 0 && bytes[7] == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TlsChannel

TlsChannel::TlsChannel(std::shared_ptr<TlsContext> context, SSL* ssl, UniqueFd socket, TlsPeer peer,
                       std::vector<unsigned char> unsent)
    : context_(std::move(context)),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      calls_(socket_.Get()),
      ssl_object_(ssl),
      in_(SSL_get_rbio(ssl)),
      out_(SSL_get_wbio(ssl)),
      pending_(std::move(unsent)),
      inbox_(kInbox),
      staging_(kRecord) {
  backlog_.store(pending_.size(), std::memory_order_release);
}

TlsChannel::~TlsChannel() { SSL_free(ssl_object_); }

std::string TlsChannel::Cipher() const {
  const ShortGuard lock(ssl_);
  return std::string(SSL_get_version(ssl_object_)) + " " + SSL_get_cipher_name(ssl_object_);
}

void TlsChannel::UpdateKeys() {
  {
    const ShortGuard lock(ssl_);
    if (!failure_.empty() || SSL_version(ssl_object_) < TLS1_3_VERSION) return;
    ERR_clear_error();
    if (SSL_key_update(ssl_object_, SSL_KEY_UPDATE_REQUESTED) == 1) SSL_do_handshake(ssl_object_);
    ERR_clear_error();
    TakeOutput();
  }
  std::string ignored;
  Flush(ignored);
}

void TlsChannel::TakeOutput() {
  const std::size_t before = pending_.size();
  AppendOutput(out_, pending_);
  backlog_.fetch_add(pending_.size() - before, std::memory_order_acq_rel);
}

Channel::Io TlsChannel::FailLocked(std::string reason, std::string& fault) {
  if (failure_.empty()) failure_ = std::move(reason);
  fault = failure_;
  return Io::kFault;
}

Channel::Io TlsChannel::Flush(std::string& fault) {
  {
    const ShortGuard lock(ssl_);
    if (sending_) return Io::kWouldBlock;   // the other thread sends, in order
    if (flightSent_ == flight_.size()) {
      if (pending_.empty()) return Io::kDone;
      flight_.clear();
      flight_.swap(pending_);
      flightSent_ = 0;
    }
    sending_ = true;
  }
  Io outcome = Io::kDone;
  std::string failure;
  std::size_t sentNow = 0;
  while (flightSent_ < flight_.size()) {
    const ssize_t sent = calls_.Send(flight_.data() + flightSent_, flight_.size() - flightSent_);
    if (sent > 0) {
      flightSent_ += static_cast<std::size_t>(sent);
      sentNow += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      outcome = Io::kWouldBlock;
    } else {
      outcome = Io::kFault;
      failure = SystemFailure("sending failed");
    }
    break;
  }
  backlog_.fetch_sub(sentNow, std::memory_order_acq_rel);
  const ShortGuard lock(ssl_);
  sending_ = false;
  if (outcome == Io::kFault) return FailLocked(std::move(failure), fault);
  if (outcome == Io::kDone && !pending_.empty()) outcome = Io::kWouldBlock;   // more came meanwhile: call again
  return outcome;
}

Channel::Io TlsChannel::Send(const iovec* parts, int count, std::size_t& moved, std::string& fault) {
  moved = 0;
  if (shut_.load(std::memory_order_acquire)) {
    fault = "the connection was shut down";
    return Io::kFault;
  }
  {
    const ShortGuard lock(ssl_);
    if (!failure_.empty()) return FailLocked({}, fault);
  }
  Io flushed = Flush(fault);
  if (flushed == Io::kFault) return flushed;
  if (count == 0) return flushed;
  const std::size_t backlog = Backlog();
  if (backlog >= kBacklogLimit) return Io::kWouldBlock;
  const std::size_t room = kBacklogLimit - backlog;

  // Small parts are gathered into records of up to kRecord bytes (a frame's
  // header and its payload leave in one record), large ones go as they are.
  // The gathering happens before the lock is taken.
  int part = 0;
  std::size_t offset = 0;
  while (moved < room && part < count) {
    const auto* base = static_cast<const unsigned char*>(parts[part].iov_base);
    const std::size_t left = parts[part].iov_len - offset;
    if (left == 0) {
      ++part;
      offset = 0;
      continue;
    }
    const unsigned char* record = base + offset;
    std::size_t size = std::min({left, kRecord, room - moved});
    if (size < kRecord) {
      // Gather until a record is full or the parts end.
      size = 0;
      while (part < count && size < kRecord && moved + size < room) {
        const std::size_t partLeft = parts[part].iov_len - offset;
        const std::size_t take = std::min({partLeft, kRecord - size, room - moved - size});
        std::memcpy(staging_.data() + size, static_cast<const unsigned char*>(parts[part].iov_base) + offset, take);
        size += take;
        offset += take;
        if (offset == parts[part].iov_len) {
          ++part;
          offset = 0;
        }
      }
      record = staging_.data();
    } else {
      offset += size;
    }
    const ShortGuard lock(ssl_);
    if (!failure_.empty()) return FailLocked({}, fault);
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_object_, record, size, &written) != 1 || written != size) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      return FailLocked(TlsContext::FailureOf(ssl_object_, code, context_->Role()), fault);
    }
    TakeOutput();
    moved += size;
  }
  if (Flush(fault) == Io::kFault && moved == 0) return Io::kFault;
  return Io::kDone;
}

Channel::Io TlsChannel::Receive(unsigned char* into, std::size_t size, bool wait, std::size_t& moved,
                                std::string& fault) {
  moved = 0;
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) {
      fault = "the connection was shut down";
      return Io::kFault;
    }
    bool produced = false;
    {
      const ShortGuard lock(ssl_);
      if (!failure_.empty()) return FailLocked({}, fault);
      if (closed_) return Io::kClosed;
      ERR_clear_error();
      std::size_t got = 0;
      const int result = SSL_read_ex(ssl_object_, into, size, &got);
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_object_, result);
      const std::size_t before = pending_.size();
      TakeOutput();   // an alert, or a key update's answer
      produced = pending_.size() != before;
      // Records that ask for answers and carry no data keep this loop
      // reading without ever returning to the connection, which would stop
      // reading a peer that takes none of them: past a hard bound, such a
      // peer is dropped here.
      if (produced && Backlog() > kOwnBacklogLimit) {
        return FailLocked("the peer takes none of the " + std::to_string(Backlog()) +
                              " bytes of TLS answers (key updates, alerts) waiting for it",
                          fault);
      }
      starved_ = error == SSL_ERROR_WANT_READ;
      if (error == SSL_ERROR_NONE) {
        moved = got;
      } else if (error == SSL_ERROR_ZERO_RETURN) {
        closed_ = true;
      } else if (error != SSL_ERROR_WANT_READ) {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        FailLocked(TlsContext::FailureOf(ssl_object_, code, context_->Role()), fault);
      }
    }
    if (produced) {
      std::string ignored;
      Flush(ignored);   // best effort; a writer that finds more sends it
    }
    if (moved > 0) return Io::kDone;
    {
      const ShortGuard lock(ssl_);
      if (!failure_.empty()) return FailLocked({}, fault);
      if (closed_) return Io::kClosed;
    }
    // SSL wants ciphertext: from the socket, without the lock.
    const ssize_t got = calls_.Receive(inbox_.data(), inbox_.size());
    if (got > 0) {
      const ShortGuard lock(ssl_);
      BIO_write(in_, inbox_.data(), static_cast<int>(got));
      starved_ = false;
      continue;
    }
    if (got == 0) {
      const ShortGuard lock(ssl_);
      closed_ = true;
      return Io::kClosed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) return Io::kWouldBlock;
      // Shutdown wakes this: the socket then reads as ended.
      calls_.AwaitReadable();
      continue;
    }
    const ShortGuard lock(ssl_);
    return FailLocked(SystemFailure("receiving failed"), fault);
  }
}

bool TlsChannel::HasPending() const {
  const ShortGuard lock(ssl_);
  // Part of a record is no byte yet: a reader that asked would spin.
  return SSL_pending(ssl_object_) > 0 || (BIO_ctrl_pending(in_) > 0 && !starved_);
}

void TlsChannel::Shutdown() {
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  bool notify = false;
  {
    const ShortGuard lock(ssl_);
    if (failure_.empty() && !sending_) {
      ERR_clear_error();
      SSL_shutdown(ssl_object_);   // queues close_notify
      ERR_clear_error();
      TakeOutput();
      notify = true;
    }
  }
  if (notify) {
    std::string ignored;
    Flush(ignored);
  }
  ::shutdown(socket_.Get(), SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// TlsHandshake

TlsHandshake::TlsHandshake(std::shared_ptr<TlsContext> context, UniqueFd socket, const std::string& host,
                           bool hostIsAddress, std::string remote)
    : context_(std::move(context)), socket_(std::move(socket)), remote_(std::move(remote)) {
  ssl_ = context_->NewConnection(host, hostIsAddress);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    Fail("cannot set up the TLS connection's buffers");
    return;
  }
  SSL_set_bio(ssl_, in_, out_);   // the SSL object owns both from here
}

TlsHandshake::~TlsHandshake() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsHandshake::Step TlsHandshake::Fail(std::string reason) {
  if (step_ == Step::kFailed) return step_;
  failure_ = std::move(reason);
  step_ = Step::kFailed;
  // The alert OpenSSL queued tells the peer why; it goes if the socket takes it now.
  if (unsentOffset_ < unsent_.size()) {
    send(socket_.Get(), unsent_.data() + unsentOffset_, unsent_.size() - unsentOffset_, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return step_;
}

void TlsHandshake::TimedOut(std::chrono::milliseconds limit) {
  if (step_ == Step::kDone || step_ == Step::kFailed) return;
  Fail("handshake timeout: the TLS handshake with " + remote_ + " did not finish within " +
       std::to_string(limit.count()) + " ms");
}

void TlsHandshake::TakeOutput() {
  if (unsentOffset_ == unsent_.size()) {
    unsent_.clear();
    unsentOffset_ = 0;
  }
  AppendOutput(out_, unsent_);
}

// The first bytes say whether the peer speaks TLS at all.
bool TlsHandshake::CheckFirstBytes(const unsigned char* bytes, std::size_t size) {
  const bool server = context_->Role() == TlsRole::kServer;
  const bool tls = bytes[0] == kHandshakeRecord || bytes[0] == kAlertRecord;
  if (tls && (size < 2 || bytes[1] == 0x03)) return true;
  if (server) {
    plaintextHello_ = LooksLikeFrame(bytes, size, 5);
    Fail(plaintextHello_
             ? "not TLS: " + remote_ + " sent a plaintext runtime hello (a tcp: client at a tls: address?)"
             : "not TLS: the first bytes from " + remote_ + " are not a TLS handshake record");
  } else {
    Fail(LooksLikeFrame(bytes, size, 7) || LooksLikeFrame(bytes, size, 6)
             ? "not TLS: the server at " + remote_ + " answered with a plaintext runtime frame (it serves tcp:, not tls:)"
             : "not TLS: the server at " + remote_ + " answered with something that is not a TLS record");
  }
  return false;
}

TlsHandshake::Step TlsHandshake::Advance() {
  unsigned char buffer[kInbox];
  while (step_ != Step::kDone && step_ != Step::kFailed) {
    // What the SSL object wrote goes out first.
    if (unsentOffset_ < unsent_.size()) {
      const ssize_t sent = send(socket_.Get(), unsent_.data() + unsentOffset_, unsent_.size() - unsentOffset_,
                                MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        unsentOffset_ += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step_ = Step::kWantWrite;
      return Fail(SystemFailure(("sending to " + remote_ + " during the TLS handshake failed").c_str()));
    }
    if (completed_) {
      peer_ = TlsContext::IdentityOf(ssl_, remote_);
      // A peer without a certificate never met the verification callback.
      if (context_->HasAllowLists() && SSL_get0_peer_certificate(ssl_) == nullptr) {
        return Fail(context_->CheckAllowed(nullptr));
      }
      return step_ = Step::kDone;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    TakeOutput();
    if (error == SSL_ERROR_NONE) {
      completed_ = true;
      continue;
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      return Fail(TlsContext::FailureOf(ssl_, code, context_->Role()));
    }
    if (unsentOffset_ < unsent_.size()) continue;
    const ssize_t got = recv(socket_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      if (!received_) {
        received_ = true;
        if (!CheckFirstBytes(buffer, static_cast<std::size_t>(got))) return step_;
      }
      BIO_write(in_, buffer, static_cast<int>(got));
      continue;
    }
    if (got == 0) {
      return Fail(received_ ? remote_ + " closed the connection in the middle of the TLS handshake"
                            : remote_ + " closed the connection before the TLS handshake" +
                                  (context_->Role() == TlsRole::kClient ? " (is it a tls: server?)" : ""));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return step_ = Step::kWantRead;
    return Fail(SystemFailure(("receiving from " + remote_ + " during the TLS handshake failed").c_str()));
  }
  return step_;
}

std::unique_ptr<TlsChannel> TlsHandshake::Finish() {
  if (step_ != Step::kDone || ssl_ == nullptr) return nullptr;
  std::vector<unsigned char> unsent(unsent_.begin() + static_cast<std::ptrdiff_t>(unsentOffset_), unsent_.end());
  SSL* ssl = ssl_;
  ssl_ = nullptr;
  return std::make_unique<TlsChannel>(std::move(context_), ssl, std::move(socket_), peer_, std::move(unsent));
}

bool RunHandshake(TlsHandshake& handshake, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds limit) {
  for (;;) {
    const TlsHandshake::Step step = handshake.Advance();
    if (step == TlsHandshake::Step::kDone) return true;
    if (step == TlsHandshake::Step::kFailed) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      handshake.TimedOut(limit);
      return false;
    }
    pollfd wait{handshake.Descriptor(), static_cast<short>(step == TlsHandshake::Step::kWantRead ? POLLIN : POLLOUT),
                0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      handshake.TimedOut(limit);
      return false;
    }
  }
}

}  // namespace vemra::proglibs::conduit::detail
