#include "socket/pool.h"

namespace vemra::proglibs::conduit::detail {

ServingPool::~ServingPool() {
  // Every thread has let go of the connection, so each has left its loop;
  // the one running this destructor cannot wait for itself.
  for (std::thread& thread : TakeJoinable()) thread.join();
}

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

ServingPool::Thread* ServingPool::Reserve(std::function<void()> first) {
  if (live_ >= bound_ + 1) return nullptr;
  threads_.emplace_back();
  Thread& thread = threads_.back();
  thread.first = std::move(first);
  reserved_.push_back(&thread);
  ++live_;
  ++idle_;
  return &thread;
}

bool ServingPool::HasStarts() const { return !reserved_.empty(); }

ServingPool::Starts ServingPool::TakeStarts() {
  Starts starts;
  starts.reserved.swap(reserved_);
  // Finished threads are joined while new ones start: the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished && !it->starting) {
      if (it->thread.joinable()) starts.finished.push_back(std::move(it->thread));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  return starts;
}

void ServingPool::Started(Thread& thread, std::thread running) {
  thread.thread = std::move(running);
  thread.starting = false;
}

void ServingPool::NotStarted(Thread& thread) {
  --live_;
  --idle_;
  threads_.remove_if([&](const Thread& record) { return &record == &thread; });
}

std::vector<std::thread> ServingPool::TakeJoinable() {
  std::vector<std::thread> joinable;
  for (Thread& thread : threads_) {
    if (!thread.thread.joinable()) continue;
    if (thread.thread.get_id() == std::this_thread::get_id()) {
      thread.thread.detach();
    } else {
      joinable.push_back(std::move(thread.thread));
    }
  }
  return joinable;
}

}  // namespace vemra::proglibs::conduit::detail
