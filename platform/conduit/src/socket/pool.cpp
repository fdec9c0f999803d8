#include "socket/pool.h"

namespace vemra::proglibs::conduit::detail {

bool ServingPool::Admit() {
  const unsigned inService = inService_.load(std::memory_order_relaxed);
  if (inService >= bound_) return false;
  inService_.store(inService + 1, std::memory_order_relaxed);   // only ever written under the lock
  return true;
}

void ServingPool::Answered() { inService_.store(inService_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }

ServingPool::Queued ServingPool::TakeQueued() {
  Queued queued = std::move(queue_.front());
  queue_.pop_front();
  return queued;
}

std::vector<std::size_t> ServingPool::DropQueued() {
  std::vector<std::size_t> sizes;
  for (const Queued& queued : queue_) {
    if (queued.budgeted) sizes.push_back(queued.frame.header.length);
  }
  for (std::size_t i = 0; i < queue_.size(); ++i) Answered();
  queue_.clear();
  return sizes;
}

bool ServingPool::StartSpinning() {
  if (spinning_ >= Lead::kMostSpinners) return false;
  ++spinning_;
  return true;
}

}  // namespace vemra::proglibs::conduit::detail
