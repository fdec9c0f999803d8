// PeerCounts: how many connections each peer of a server holds, counted in
// one place from the moment a client is accepted until its connection
// closes, so that no way in (handshakes that run at once, a TLS client that
// becomes known by its certificate only after its TLS handshake) can pass a
// bound that is checked somewhere else.
//
// A peer is who the bounds of SocketSettings count (PeerId): a user (a
// local client, or a tcp: client on loopback, as the kernel says), a client
// certificate (by its SHA-256 fingerprint), or a network host without a
// certificate (an IPv4 address or an IPv6 /64, net_address.h HostKey). The
// hosts that are known only by their address ("plain network" peers) are
// also counted together, against a bound of their own
// (SocketSettings::plainNetworkConnections), so that many addresses cannot
// hold what the others need.
//
// A PeerSlot is one counted connection. It moves with the client (from
// accept through its handshakes into its established connection) and gives
// its count back when it is destroyed or released; MoveTo hands the count
// to another peer under the same check, in one step. A slot may outlive the
// listener that made it.
//
// Thread-safe: the counts have one lock of their own, taken for a moment by
// every call and never held while anything else is; a slot itself belongs
// to one owner at a time.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PEER_COUNTS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PEER_COUNTS_H

#include "thread_annotations.h"

#include <sys/types.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vemra::proglibs::conduit::detail {

// Who a connection counts against.
struct PeerId {
  std::string key;            // "user 1000", "certificate ab:12:...", "host 192.0.2.7"
  std::string who;            // for messages: "user 1000", "the peer with certificate CN=x (SHA-256 ...)"
  bool user = false;          // a user (messages say "user", else "peer")
  bool plainNetwork = false;  // known only by its network address

  static PeerId User(uid_t uid);
  static PeerId Certificate(const std::string& fingerprint, const std::string& subject);
  // `plainNetwork`: the host is all that is known of the peer (not a TLS
  // client during its TLS handshake, which is counted by its host until its
  // certificate is known).
  static PeerId Host(const std::string& host, bool plainNetwork);
};

// The bounds a slot is taken or moved under.
struct PeerBounds {
  unsigned perPeer = std::numeric_limits<unsigned>::max();
  unsigned plainNetwork = std::numeric_limits<unsigned>::max();
  // Counted without a check (a TLS client while its TLS handshake runs).
  static PeerBounds None() { return PeerBounds{}; }
};

class PeerCounts;

class PeerSlot {
 public:
  PeerSlot() = default;
  PeerSlot(PeerSlot&& other) noexcept = default;
  PeerSlot& operator=(PeerSlot&& other) noexcept;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot() { Release(); }

  explicit operator bool() const { return counts_ != nullptr; }
  // Whom it counts against (empty for an empty slot).
  const PeerId& Peer() const { return peer_; }
  // Gives the count to `peer` when `bounds` let it have one more, and
  // keeps it where it was otherwise (false, with the reason in `refusal`).
  // Moving to the peer it already counts against checks nothing.
  [[nodiscard]] bool MoveTo(const PeerId& peer, const PeerBounds& bounds, std::string& refusal);
  // Gives the count back; the slot is empty afterwards.
  void Release();

 private:
  friend class PeerCounts;
  PeerSlot(std::shared_ptr<PeerCounts> counts, PeerId peer) : counts_(std::move(counts)), peer_(std::move(peer)) {}
  std::shared_ptr<PeerCounts> counts_;
  PeerId peer_;
};

class PeerCounts : public std::enable_shared_from_this<PeerCounts> {
 public:
  // One more connection of `peer`, when `bounds` allow it; an empty slot
  // and the reason ("user 1000 has 64 connections to this server, the most
  // one user may have") otherwise.
  PeerSlot Take(const PeerId& peer, const PeerBounds& bounds, std::string& refusal) EXCLUDES(mutex_);
  // The connections `key` holds now.
  unsigned Of(const std::string& key) const EXCLUDES(mutex_);
  // The peer that holds the most connections and how many ({"", 0} when
  // none holds any); of several with as many, the first by key.
  std::pair<std::string, unsigned> Most() const EXCLUDES(mutex_);
  // The connections of all plain network peers together.
  unsigned PlainNetwork() const EXCLUDES(mutex_);

 private:
  friend class PeerSlot;
  // Empty when `peer` may have one more under `bounds`, else why not;
  // `leaving` is counted as gone (a slot that moves within its class).
  std::string Check(const PeerId& peer, const PeerBounds& bounds, const PeerId* leaving) const REQUIRES(mutex_);
  void Add(const PeerId& peer) REQUIRES(mutex_);
  void Remove(const PeerId& peer) REQUIRES(mutex_);
  void Give(const PeerId& peer) EXCLUDES(mutex_);
  bool Move(const PeerId& from, const PeerId& to, const PeerBounds& bounds, std::string& refusal) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::map<std::string, unsigned> counts_ GUARDED_BY(mutex_);   // by PeerId::key; no zeros
  unsigned plainNetwork_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_PEER_COUNTS_H
