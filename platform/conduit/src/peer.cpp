// Peer identities and peer-gone notices (peer.h).
#include <vemra/proglibs/conduit/peer.h>

#include "connection_end.h"
#include "thread_annotations.h"

#include <thread>

namespace vemra::proglibs::conduit {

std::string PeerIdentity::Describe() const {
  std::string text;
  const auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (!address.empty()) add(address);
  if (pid >= 0) add("pid " + std::to_string(pid));
  if (uid >= 0) add("user " + (user.empty() ? std::to_string(uid) : user + " (" + std::to_string(uid) + ")"));
  if (!certificate.empty()) add(certificate);
  if (text.empty()) text = transport.empty() ? "an unknown peer" : "a peer over " + transport;
  return text;
}

PeerIdentity IdentityOf(const std::shared_ptr<ConnectionHandler>& connection) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(connection);
  return end ? end->Identity() : PeerIdentity{};
}

struct LossWatch::State {
  detail::Mutex mutex;
  detail::CondVar finished;
  std::function<void()> onLost GUARDED_BY(mutex);
  bool cancelled GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;
  std::thread::id runner GUARDED_BY(mutex);
  std::weak_ptr<detail::ConnectionEnd> end;   // set once, before the watch is handed out
  std::uint64_t hook = 0;

  void Run() {
    std::function<void()> run;
    {
      detail::MutexLock lock(mutex);
      if (cancelled || !onLost) return;
      run = std::move(onLost);
      onLost = nullptr;
      running = true;
      runner = std::this_thread::get_id();
    }
    run();
    run = nullptr;   // what it holds goes before Cancel learns it is done
    detail::MutexLock lock(mutex);
    running = false;
    finished.NotifyAll();
  }
};

LossWatch::LossWatch(LossWatch&& other) noexcept : state_(std::move(other.state_)) {}

LossWatch& LossWatch::operator=(LossWatch&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

LossWatch::~LossWatch() { Cancel(); }

void LossWatch::Cancel() {
  if (!state_) return;
  std::function<void()> dropped;   // destroyed after the lock is released (declared first)
  {
    detail::MutexLock lock(state_->mutex);
    state_->cancelled = true;
    dropped = std::move(state_->onLost);
    if (state_->running && state_->runner != std::this_thread::get_id()) {
      state_->finished.Wait(state_->mutex, [&]() REQUIRES(state_->mutex) { return !state_->running; });
    }
  }
  if (const auto end = state_->end.lock()) end->RemoveLossHook(state_->hook);
  state_.reset();
}

LossWatch WatchLoss(const std::shared_ptr<ConnectionHandler>& connection, std::function<void()> onLost) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(connection);
  if (!end || !onLost) return LossWatch();
  auto state = std::make_shared<LossWatch::State>();
  {
    detail::MutexLock lock(state->mutex);
    state->onLost = std::move(onLost);
  }
  state->end = end;
  LossWatch watch(state);
  // Runs at once when the end is lost already; the watch is handed out after.
  state->hook = end->AddLossHook([state](const std::shared_ptr<ConnectionHandler>&) { state->Run(); }, true);
  return watch;
}

}  // namespace vemra::proglibs::conduit
