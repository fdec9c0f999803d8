// The process's budget for requests in service, over every connection of
// every server (SocketSettings::processServingThreads and
// processRequestBytes): a connection takes a request's share before it
// serves or queues it and gives it back once the request is answered.
//
// Internal to the runtime; thread-safe and lock-free.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H

#include <cstddef>

namespace vemra::proglibs::conduit::detail {

void SetProcessBudget(unsigned requests, std::size_t bytes);
// Takes one request of `bytes`; false, taking nothing, when either part of
// the budget would be spent.
bool TakeFromBudget(std::size_t bytes);
void ReturnToBudget(std::size_t bytes);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_BUDGET_H
