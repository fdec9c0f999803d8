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
  const unsigned reserveRequests = budget.requestLimit / 4;
  const std::size_t reserveBytes = budget.byteLimit / 4;
  const bool fromReserve = budget.requestLimit - requests < reserveRequests || budget.byteLimit - total < reserveBytes;
  if (fromReserve) {
    const bool ownPartTaken = !chained && held.requests - held.chained >= kOwnRequests;
    if (ownPartTaken || held.bytes + bytes > reserveBytes / kOwnRequests) return false;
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
  return budget.requestLimit - std::min(budget.requests, budget.requestLimit) < budget.requestLimit / 4 ||
         budget.byteLimit - std::min(budget.bytes, budget.byteLimit) < budget.byteLimit / 4;
}

Holding BudgetInUse() {
  Budget& budget = Budget::Get();
  ShortGuard lock(budget.mutex);
  return Holding{budget.requests, budget.bytes};
}

}  // namespace vemra::proglibs::conduit::detail
