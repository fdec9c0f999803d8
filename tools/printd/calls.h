// How the simulator's interface objects log the calls they receive and make
// the calls back to clients.
//
// Every incoming call is logged (verbosity 2) with the client that made it
// and its arguments in their text forms: records without their unset fields,
// enumerations and lists through ToString, interface references as
// "ProgressMonitor#3" (the object's id on the connection, as korvel-inspect
// shows it). Every call back is posted to the client's queue (clients.h) and
// logged at verbosity 3 when it is made.
#ifndef KORVEL_TOOLS_PRINTD_CALLS_H
#define KORVEL_TOOLS_PRINTD_CALLS_H

#include "common/peer.h"
#include "printd/clients.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace printd {

using Arguments = std::vector<std::pair<const char*, std::string>>;

inline std::string CallText(const std::string& target, const char* method, const Arguments& arguments) {
  std::string text = target + "." + method + "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    text += (i ? ", " : "") + std::string(arguments[i].first) + "=" + arguments[i].second;
  }
  return text + ")";
}

// A record's text form without the fields that are not set ("name=<unset>"),
// which say nothing and make the lines of a busy log hard to read.
std::string Brief(const std::string& recordText);

// An incoming call on one of the simulator's objects, from `client`.
inline void LogCall(Log& log, const Client& client, const std::string& target, const char* method,
                    const Arguments& arguments = {}) {
  if (log.Enabled(Log::kCalls)) {
    log.Write(Log::kCalls, "call  " + client.ShortName() + ": " + CallText(target, method, arguments));
  }
}

// Posts `call` on `peer` (a client's callback object) to the queue of the
// client behind it. False when that client is gone.
template <class I, class Call>
bool CallBack(Clients& clients, const std::shared_ptr<I>& peer, const char* method, const Arguments& arguments,
              Call&& call) {
  if (!peer) return false;
  const std::shared_ptr<Client> client = clients.Of(peer);
  std::string text = CallText(korvel_tools::Name(peer), method, arguments);
  return client->Post(std::move(text), [peer, call = std::forward<Call>(call)]() mutable { call(*peer); });
}

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CALLS_H
