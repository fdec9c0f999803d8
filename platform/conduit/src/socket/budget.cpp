#include "socket/budget.h"

#include "short_lock.h"

#include <algorithm>
#include <new>

namespace vemra::proglibs::conduit::detail {
namespace {

struct Budget {
  ShortLock mutex;
  unsigned requestLimit GUARDED_BY(mutex) = 256;
  std::size_t byteLimit GUARDED_BY(mutex) = std::size_t{1} << 30;
  unsigned requests GUARDED_BY(mutex) = 0;
  std::size_t bytes GUARDED_BY(mutex) = 0;

  // Whether holding `held` requests of `heldBytes` bytes leaves only the
  // reserve (a quarter of each bound), or less.
  bool InReserve(unsigned held, std::size_t heldBytes) const REQUIRES(mutex) {
    return requestLimit - std::min(held, requestLimit) < requestLimit / 4 ||
           byteLimit - std::min(heldBytes, byteLimit) < byteLimit / 4;
  }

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
  ShortGuard lock(budget.mutex);
  budget.requestLimit = requests;
  budget.byteLimit = bytes;
}

bool TakeFromBudget(std::size_t bytes, const Holding& held, bool chained) {
  Budget& budget = Budget::Get();
  ShortGuard lock(budget.mutex);
  const unsigned requests = budget.requests + 1;
  const std::size_t total = budget.bytes + bytes;
  if (requests > budget.requestLimit || total > budget.byteLimit || total < bytes) return false;
  if (budget.InReserve(requests, total)) {
    const bool ownPartTaken = !chained && held.requests - held.chained >= kOwnRequests;
    if (ownPartTaken || held.bytes + bytes > budget.byteLimit / 4 / kOwnRequests) return false;
  }
  budget.requests = requests;
  budget.bytes = total;
  return true;
}

void ReturnToBudget(std::size_t bytes) {
  Budget& budget = Budget::Get();
  ShortGuard lock(budget.mutex);
  budget.bytes -= std::min(bytes, budget.bytes);
  if (budget.requests > 0) --budget.requests;
}

bool BudgetInReserve() {
  Budget& budget = Budget::Get();
  ShortGuard lock(budget.mutex);
  return budget.InReserve(budget.requests, budget.bytes);
}

Holding BudgetInUse() {
  Budget& budget = Budget::Get();
  ShortGuard lock(budget.mutex);
  return Holding{budget.requests, budget.bytes};
}

}  // namespace vemra::proglibs::conduit::detail
