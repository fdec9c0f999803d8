#include "socket/budget.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace vemra::proglibs::conduit::detail {
namespace {

// Lock-free: a request is added first and taken back when the totals with it
// are past what it may have, so two requests taken at once can never both
// pass a bound (at worst both are refused, and are busy replies).
struct Budget {
  std::atomic<unsigned> requestLimit{256};
  std::atomic<std::size_t> byteLimit{std::size_t{1} << 30};
  std::atomic<unsigned> requests{0};
  std::atomic<std::size_t> bytes{0};

  static Budget& Get() {
    // Never destroyed: serving threads may still give back while the process exits.
    alignas(Budget) static unsigned char storage[sizeof(Budget)];
    static Budget* const budget = ::new (storage) Budget();
    return *budget;
  }
};

}  // namespace

void SetProcessBudget(unsigned requests, std::size_t bytes) {
  Budget& budget = Budget::Get();
  budget.requestLimit.store(requests, std::memory_order_relaxed);
  budget.byteLimit.store(bytes, std::memory_order_relaxed);
}

bool TakeFromBudget(std::size_t bytes, const Holding& held) {
  Budget& budget = Budget::Get();
  const unsigned requestLimit = budget.requestLimit.load(std::memory_order_relaxed);
  const std::size_t byteLimit = budget.byteLimit.load(std::memory_order_relaxed);
  const unsigned requests = budget.requests.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::size_t total = budget.bytes.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  bool taken = requests <= requestLimit && total <= byteLimit && total >= bytes;
  if (taken) {
    const unsigned reserveRequests = requestLimit / 4;
    const std::size_t reserveBytes = byteLimit / 4;
    const bool fromReserve = requestLimit - requests < reserveRequests || byteLimit - total < reserveBytes;
    if (fromReserve && (held.requests >= kOwnRequests || held.bytes + bytes > reserveBytes / kOwnRequests)) {
      taken = false;
    }
  }
  if (!taken) {
    budget.bytes.fetch_sub(bytes, std::memory_order_acq_rel);
    budget.requests.fetch_sub(1, std::memory_order_acq_rel);
  }
  return taken;
}

void ReturnToBudget(std::size_t bytes) {
  Budget& budget = Budget::Get();
  budget.bytes.fetch_sub(bytes, std::memory_order_acq_rel);
  budget.requests.fetch_sub(1, std::memory_order_acq_rel);
}

Holding BudgetInUse() {
  Budget& budget = Budget::Get();
  return Holding{budget.requests.load(std::memory_order_acquire), budget.bytes.load(std::memory_order_acquire)};
}

}  // namespace vemra::proglibs::conduit::detail
