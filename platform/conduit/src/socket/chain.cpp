#include "socket/chain.h"

#include "socket/budget.h"
#include "short_lock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <new>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// The blocked threads of the process, in a list threaded through their
// BlockedInChain objects (no allocation per call).
struct ChainRegistry {
  ShortLock mutex;
  BlockedInChain* first = nullptr;
  std::atomic<int> count{0};

  static ChainRegistry& Get() {
    // Never destroyed: runtime threads may still wait while the process exits.
    alignas(ChainRegistry) static unsigned char storage[sizeof(ChainRegistry)];
    static ChainRegistry* const registry = ::new (storage) ChainRegistry();
    return *registry;
  }
};

namespace {

thread_local std::uint64_t currentChain = 0;

std::uint64_t ProcessPrefix() {
  std::uint64_t prefix = 0;
  try {
    std::random_device device;
    prefix = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the process id and the clock still keep processes apart.
  }
  prefix ^= static_cast<std::uint64_t>(getpid()) << 40;
  prefix ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return prefix;
}

}  // namespace

namespace {

struct WaiterPool {
  ShortLock mutex;
  std::vector<Waiter*> free;

  static WaiterPool& Get() {
    alignas(WaiterPool) static unsigned char storage[sizeof(WaiterPool)];
    static WaiterPool* const pool = ::new (storage) WaiterPool();
    return *pool;
  }
};

// The calling thread's hold on a pooled waiter.
struct WaiterLease {
  Waiter* waiter = nullptr;

  WaiterLease() {
    WaiterPool& pool = WaiterPool::Get();
    {
      ShortGuard lock(pool.mutex);
      if (!pool.free.empty()) {
        waiter = pool.free.back();
        pool.free.pop_back();
      }
    }
    if (waiter == nullptr) waiter = new Waiter();
  }
  ~WaiterLease() {
    {
      MutexLock lock(waiter->mutex);
      waiter->inbox.clear();
      waiter->reading = false;
      waiter->leadGiven = false;
    }
    WaiterPool& pool = WaiterPool::Get();
    ShortGuard lock(pool.mutex);
    pool.free.push_back(waiter);
  }
};

}  // namespace

Waiter& ThisThreadWaiter() {
  thread_local WaiterLease lease;
  return *lease.waiter;
}

namespace {

alignas(64) std::atomic<int> spinPermits{std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2))};

}  // namespace

bool TakeSpinPermit() {
  if (spinPermits.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
  spinPermits.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void ReturnSpinPermit() { spinPermits.fetch_add(1, std::memory_order_relaxed); }

void WakeWaiter(Waiter& waiter) {
  Signal(waiter);
  Notify(waiter);
}

std::uint64_t CurrentChain() { return currentChain; }

std::uint64_t NewChain() {
  static const std::uint64_t prefix = ProcessPrefix();
  static std::atomic<std::uint64_t> counter{0};
  for (;;) {
    // An odd multiplier makes the counter's steps a bijection: no two calls
    // of this process ever get the same chain.
    const std::uint64_t chain = prefix + (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    if (chain != 0) return chain;
  }
}

ChainScope::ChainScope(std::uint64_t chain) : previous_(currentChain) { currentChain = chain; }

ChainScope::~ChainScope() { currentChain = previous_; }

BlockedInChain::BlockedInChain(std::uint64_t chain, Waiter& waiter, const SocketLink* link)
    : chain_(chain), waiter_(&waiter), link_(link) {
  ChainRegistry& registry = ChainRegistry::Get();
  ShortGuard lock(registry.mutex);
  // Newest first, so the innermost wait of a chain is found first.
  next_ = registry.first;
  if (next_ != nullptr) next_->previous_ = this;
  registry.first = this;
  listed_ = true;
  ++waiter.blockedDepth;
  registry.count.fetch_add(1);
}

bool BlockedInChain::Leave() {
  ChainRegistry& registry = ChainRegistry::Get();
  ShortGuard lock(registry.mutex);
  if (!listed_) return false;
  listed_ = false;
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    registry.first = next_;
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  registry.count.fetch_sub(1);
  return --waiter_->blockedDepth == 0;
}

Handed HandToChain(std::uint64_t chain, const SocketLink* link, Inbound& inbound, const Waiter* self,
                   const Holding& held, Waiter*& handedTo) {
  if (chain == 0) return Handed::kNobody;
  ChainRegistry& registry = ChainRegistry::Get();
  if (registry.count.load() == 0) return Handed::kNobody;
  ShortGuard lock(registry.mutex);
  for (BlockedInChain* entry = registry.first; entry != nullptr; entry = entry->next_) {
    if (entry->chain_ != chain || entry->link_ != link) continue;
    Waiter* const waiter = entry->waiter_;
    const auto take = [&] {
      if (!TakeFromBudget(inbound.frame.header.length, held, true)) return false;
      inbound.budgeted = inbound.chained = true;
      return true;
    };
    if (waiter == self) return take() ? Handed::kSelf : Handed::kNoBudget;
    MutexLock waiterLock(waiter->mutex);
    if (waiter->reading) return Handed::kNobody;
    if (waiter->inbox.size() >= kMostInChainInbox) return Handed::kFull;
    if (!take()) return Handed::kNoBudget;
    const bool behind = !waiter->inbox.empty();
    waiter->inbox.push_back(std::move(inbound));
    Signal(*waiter);
    handedTo = waiter;
    return behind ? Handed::kBehind : Handed::kHanded;
  }
  return Handed::kNobody;
}

std::deque<Inbound> TakeInbox(Waiter& waiter) {
  std::deque<Inbound> taken;
  MutexLock lock(waiter.mutex);
  taken.swap(waiter.inbox);
  return taken;
}

}  // namespace vemra::proglibs::conduit::detail
