#include "socket/budget.h"

#include <atomic>

namespace vemra::proglibs::conduit::detail {
namespace {

struct Budget {
  std::atomic<unsigned> requestLimit{1024};
  std::atomic<std::size_t> byteLimit{std::size_t{1} << 30};
  std::atomic<unsigned> requests{0};
  std::atomic<std::size_t> bytes{0};
};

Budget& TheBudget() {
  static Budget budget;
  return budget;
}

}  // namespace

void SetProcessBudget(unsigned requests, std::size_t bytes) {
  TheBudget().requestLimit.store(requests);
  TheBudget().byteLimit.store(bytes);
}

bool TakeFromBudget(std::size_t bytes) {
  Budget& budget = TheBudget();
  if (budget.requests.fetch_add(1) >= budget.requestLimit.load()) {
    budget.requests.fetch_sub(1);
    return false;
  }
  if (budget.bytes.fetch_add(bytes) + bytes > budget.byteLimit.load()) {
    budget.bytes.fetch_sub(bytes);
    budget.requests.fetch_sub(1);
    return false;
  }
  return true;
}

void ReturnToBudget(std::size_t bytes) {
  Budget& budget = TheBudget();
  budget.bytes.fetch_sub(bytes);
  budget.requests.fetch_sub(1);
}

}  // namespace vemra::proglibs::conduit::detail
