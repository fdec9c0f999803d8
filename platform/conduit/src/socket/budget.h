// The process's budget for requests in service, over every connection of
// every server (SocketSettings::processServingThreads and
// processRequestBytes): a connection takes a request's share before it
// serves or queues it and gives it back once the request is answered.
//
// Fairness. When the budget is spent, a connection still gets its fair share:
// a request is taken all the same while its connection holds no more than
// the budget divided among the connections that hold requests (and never
// fewer than a few). So peers that hold many requests (a peer that reads no
// replies, say) cannot keep the others out; the budget is overdrawn by at
// most one share per connection.
//
// Internal to the runtime; thread-safe and lock-free.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H

#include <cstddef>

namespace vemra::proglibs::conduit::detail {

// Requests any connection may hold whatever the budget says.
constexpr unsigned kOwnRequests = 4;

void SetProcessBudget(unsigned requests, std::size_t bytes);
// Takes one request of `bytes` for a connection that holds `held` requests
// already; false, taking nothing, when the budget is spent and the
// connection has had its share.
bool TakeFromBudget(std::size_t bytes, unsigned held);
void ReturnToBudget(std::size_t bytes);
// A connection starts or stops holding requests (its count goes from 0 to 1
// or back): the shares are counted among those that hold some.
void ConnectionHolds(bool holds);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
