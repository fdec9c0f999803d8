// The process's budget for requests in service, over every connection of
// every server (SocketSettings::processServingThreads and
// processRequestBytes): a connection takes a request's share before it
// serves, queues or hands on the request and gives it back once the request
// is answered (or dropped with the connection).
//
// The bounds are bounds: the requests and the bytes in service never exceed
// them, whatever the connections do.
//
// Fairness. A quarter of the budget (of its requests and of its bytes) is
// kept as a reserve: the rest is open to any connection, and once only the
// reserve is left, a connection takes from it only while it holds fewer than
// kOwnRequests requests and less than its part of the reserve's bytes. So
// every connection has a few requests of its own inside the bounds, and
// peers that hold many (a peer that reads no replies, requests whose
// serving waits for a peer that does not answer) cannot keep a newcomer out.
// A request for a thread of this process that waits in its chain (the
// callback of its own call) is not counted among those few: refusing it
// would fail the call the process itself made, and such requests have a
// bound of their own (the chain's inbox, socket/chain.h). It is held to the
// bounds and to the connection's part of the reserve's bytes like any other.
//
// Internal to the runtime; thread-safe (one short lock, never held while
// another is taken).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H

#include <cstddef>

namespace vemra::proglibs::conduit::detail {

// Requests of its own any connection may take from the reserve.
constexpr unsigned kOwnRequests = 4;

// What one connection holds of the budget.
struct Holding {
  unsigned requests = 0;
  std::size_t bytes = 0;
  unsigned chained = 0;   // of `requests`, those for threads waiting in their chain
};

void SetProcessBudget(unsigned requests, std::size_t bytes);
// Takes one request of `bytes` for a connection that holds `held` already;
// false, taking nothing, when the budget has no room for it, or only the
// reserve has and the connection has had its part of it. `chained`: the
// request is for a thread that waits in its chain (see above).
bool TakeFromBudget(std::size_t bytes, const Holding& held, bool chained = false);
// Gives one request of `bytes` back.
void ReturnToBudget(std::size_t bytes);

// What the whole process holds now, for tests and the runtime's view.
Holding BudgetInUse();
// Whether only the reserve is left: spare serving threads then end as soon
// as they are idle, so that the threads too stay near the bound.
bool BudgetInReserve();

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
