// How the simulator's interface objects log the calls they receive and make
// the calls back to clients.
//
// Every incoming call is logged (verbosity 2) with its arguments in their
// text forms: records, enumerations and lists through ToString, interface
// references as "ProgressMonitor#3". Every call back is logged at
// verbosity 3, guarded against exceptions from the other side, and answers
// whether that side is still there, so the engine can drop a vanished client.
#ifndef KORVEL_TOOLS_PRINTD_CALLS_H
#define KORVEL_TOOLS_PRINTD_CALLS_H

#include "common/peer.h"
#include "printd/log.h"

#include <vemra/iface/korvel/korvel.h>

#include <exception>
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

// An incoming call on one of the simulator's objects.
inline void LogCall(Log& log, const std::string& target, const char* method, const Arguments& arguments = {}) {
  if (log.Enabled(Log::kCalls)) log.Write(Log::kCalls, "call  " + CallText(target, method, arguments));
}

// Calls `call` on `peer` (a client's callback object) and tells whether the
// peer is still reachable afterwards. An error of the other side is logged
// and does not stop the engine.
template <class I, class Call>
bool CallBack(Log& log, const std::shared_ptr<I>& peer, const char* method, const Arguments& arguments, Call&& call) {
  if (!peer) return false;
  const std::string text = CallText(korvel_tools::Name(peer), method, arguments);
  if (log.Enabled(Log::kCallbacks)) log.Write(Log::kCallbacks, "back  " + text);
  try {
    call(*peer);
  } catch (const std::exception& error) {
    log.Write(Log::kErrors, "the call back " + text + " failed: " + error.what());
  }
  return korvel_tools::Reachable(peer);
}

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CALLS_H
