/// @file
/// The in-process pair: two connected ends in one process, for tests.
///
/// A request is delivered synchronously on the sending thread, so nested calls
/// simply recurse. The observer sees every message: a request from its object
/// id on, a reply as its stub produced it. Close() on either end loses the
/// connection for both, also in the middle of a call (the waiting Send then
/// returns empty).
#ifndef VEMRA_PROGLIBS_CONDUIT_LOOPBACK_H
#define VEMRA_PROGLIBS_CONDUIT_LOOPBACK_H

#include <vemra/proglibs/conduit/conduit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit {

/// One message that crossed an in-process pair, as its observer sees it.
struct Message {
  bool toServer = false;             ///< sent by the client end
  bool isReply = false;              ///< a reply (else a request)
  std::vector<unsigned char> bytes;  ///< a request from its object id on; a reply as its stub made it
};

/// The two ends of an in-process connection.
struct LoopbackPair {
  std::shared_ptr<ConnectionHandler> client;   ///< the client end
  std::shared_ptr<ConnectionHandler> server;   ///< the server end (IsServer() is true)
};

/// Two connected ends with tables of their own, in this process; a request
/// is delivered synchronously on the sending thread.
/// `modules` may come in any order; GetModuleId is a name's index in it.
/// The observer runs on the sending thread, with no lock of the runtime held,
/// for every request (toServer: sent by the client end) and for every reply
/// that goes back to a waiting caller (isReply). The client end keeps the
/// server end alive; when the last owner of the client end lets go, the server
/// end is lost as if it were closed.
CONDUIT_API LoopbackPair MakeLoopbackPair(const std::vector<std::string>& modules,
                                          std::function<void(const Message&)> observer = {});

/// Makes the server end answer requests for object id 0 through a stub that
/// `factory` makes for `rootObject` (once, on the first such request).
/// ProtocolError when `server` is not the server end of a connection made by
/// this runtime (a decorating handler cannot take a root).
CONDUIT_API void SetRootObject(const std::shared_ptr<ConnectionHandler>& server, void* rootObject,
                               StubFactory factory);

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_LOOPBACK_H
