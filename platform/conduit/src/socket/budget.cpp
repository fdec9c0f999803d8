#include "socket/budget.h"

#include <algorithm>
#include <atomic>

namespace vemra::proglibs::conduit::detail {
namespace {

struct Budget {
  std::atomic<unsigned> requestLimit{256};
  std::atomic<std::size_t> byteLimit{std::size_t{1} << 30};
  std::atomic<unsigned> requests{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<unsigned> holding{0};   // connections that hold requests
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

bool TakeFromBudget(std::size_t bytes, unsigned held) {
  Budget& budget = TheBudget();
  const unsigned requests = budget.requests.fetch_add(1) + 1;
  const std::size_t total = budget.bytes.fetch_add(bytes) + bytes;
  const unsigned limit = budget.requestLimit.load();
  if (requests <= limit && total <= budget.byteLimit.load()) return true;
  const unsigned share = std::max(kOwnRequests, limit / std::max(1u, budget.holding.load()));
  if (held < share) return true;   // its fair share, overdrawn
  budget.bytes.fetch_sub(bytes);
  budget.requests.fetch_sub(1);
  return false;
}

void ReturnToBudget(std::size_t bytes) {
  Budget& budget = TheBudget();
  budget.bytes.fetch_sub(bytes);
  budget.requests.fetch_sub(1);
}

void ConnectionHolds(bool holds) {
  if (holds) {
    TheBudget().holding.fetch_add(1);
  } else {
    TheBudget().holding.fetch_sub(1);
  }
}

}  // namespace vemra::proglibs::conduit::detail
