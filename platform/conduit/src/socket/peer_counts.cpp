#include "socket/peer_counts.h"

namespace vemra::proglibs::conduit::detail {

PeerId PeerId::User(uid_t uid) {
  PeerId peer;
  peer.key = "user " + std::to_string(uid);
  peer.who = peer.key;
  peer.user = true;
  return peer;
}

PeerId PeerId::Certificate(const std::string& fingerprint, const std::string& subject) {
  PeerId peer;
  peer.key = "certificate " + fingerprint;
  peer.who = "the peer with certificate " + subject + " (SHA-256 " + fingerprint + ")";
  return peer;
}

PeerId PeerId::Host(const std::string& host, bool plainNetwork) {
  PeerId peer;
  peer.key = "host " + host;
  peer.who = peer.key;
  peer.plainNetwork = plainNetwork;
  return peer;
}

PeerSlot& PeerSlot::operator=(PeerSlot&& other) noexcept {
  if (this != &other) {
    Release();
    counts_ = std::move(other.counts_);
    peer_ = std::move(other.peer_);
    other.counts_.reset();
  }
  return *this;
}

bool PeerSlot::MoveTo(const PeerId& peer, const PeerBounds& bounds, std::string& refusal) {
  if (!counts_) return false;
  if (!counts_->Move(peer_, peer, bounds, refusal)) return false;
  peer_ = peer;
  return true;
}

void PeerSlot::Release() {
  if (!counts_) return;
  const std::shared_ptr<PeerCounts> counts = std::move(counts_);
  counts_.reset();
  counts->Give(peer_);
  peer_ = PeerId();
}

std::string PeerCounts::Check(const PeerId& peer, const PeerBounds& bounds, const PeerId* leaving) const {
  const auto found = counts_.find(peer.key);
  const unsigned has = (found != counts_.end() ? found->second : 0) -
                       (leaving != nullptr && leaving->key == peer.key && found != counts_.end() ? 1 : 0);
  if (has >= bounds.perPeer) {
    return peer.who + " has " + std::to_string(has) + " connections to this server, the most one " +
           (peer.user ? "user" : "peer") + " may have";
  }
  if (peer.plainNetwork) {
    const unsigned together = plainNetwork_ - (leaving != nullptr && leaving->plainNetwork ? 1 : 0);
    if (together >= bounds.plainNetwork) {
      return "network peers without a certificate hold " + std::to_string(together) +
             " connections to this server, the most they may have together";
    }
  }
  return {};
}

void PeerCounts::Add(const PeerId& peer) {
  ++counts_[peer.key];
  if (peer.plainNetwork) ++plainNetwork_;
}

void PeerCounts::Remove(const PeerId& peer) {
  const auto found = counts_.find(peer.key);
  if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  if (peer.plainNetwork && plainNetwork_ > 0) --plainNetwork_;
}

PeerSlot PeerCounts::Take(const PeerId& peer, const PeerBounds& bounds, std::string& refusal) {
  {
    MutexLock lock(mutex_);
    refusal = Check(peer, bounds, nullptr);
    if (!refusal.empty()) return PeerSlot();
    Add(peer);
  }
  return PeerSlot(shared_from_this(), peer);
}

bool PeerCounts::Move(const PeerId& from, const PeerId& to, const PeerBounds& bounds, std::string& refusal) {
  if (from.key == to.key && from.plainNetwork == to.plainNetwork) return true;
  MutexLock lock(mutex_);
  refusal = Check(to, bounds, &from);
  if (!refusal.empty()) return false;
  Remove(from);
  Add(to);
  return true;
}

void PeerCounts::Give(const PeerId& peer) {
  MutexLock lock(mutex_);
  Remove(peer);
}

unsigned PeerCounts::Of(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto found = counts_.find(key);
  return found != counts_.end() ? found->second : 0;
}

std::pair<std::string, unsigned> PeerCounts::Most() const {
  MutexLock lock(mutex_);
  std::pair<std::string, unsigned> most{std::string(), 0};
  for (const auto& [key, count] : counts_) {
    if (count > most.second) most = {key, count};
  }
  return most;
}

unsigned PeerCounts::PlainNetwork() const {
  MutexLock lock(mutex_);
  return plainNetwork_;
}

}  // namespace vemra::proglibs::conduit::detail
