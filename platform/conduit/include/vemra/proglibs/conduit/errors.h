/// @file
/// The exceptions of the runtime. Everything the runtime throws is one of these.
#ifndef VEMRA_PROGLIBS_CONDUIT_ERRORS_H
#define VEMRA_PROGLIBS_CONDUIT_ERRORS_H

#include <vemra/proglibs/conduit/export.h>

#include <stdexcept>

namespace vemra::proglibs::conduit {

/// A read past the end of a message, a write past its size, or a message whose
/// size differs from what was allocated for it.
class CONDUIT_API StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A malformed frame, an unknown module, a peer that broke the protocol.
class CONDUIT_API ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// No server at the address, a refused connection, a failed handshake.
class CONDUIT_API ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The peer could not serve a request: no object with the id, the stub gave no
/// reply, or the stub threw. what() carries the peer's reason.
class CONDUIT_API RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_ERRORS_H
