/// @file
/// The exceptions of the runtime. Everything the runtime throws is one of
/// these, and each is an Error, so one handler can take them all.
#ifndef VEMRA_PROGLIBS_CONDUIT_ERRORS_H
#define VEMRA_PROGLIBS_CONDUIT_ERRORS_H

#include <vemra/proglibs/conduit/export.h>

#include <stdexcept>

namespace vemra::proglibs::conduit {

/// The base of every exception of the runtime.
class CONDUIT_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A read past the end of a message, a write past its size, or a message whose
/// size differs from what was allocated for it.
class CONDUIT_API StreamError : public Error {
 public:
  using Error::Error;
};

/// A malformed frame, an unknown module, a peer that broke the protocol.
class CONDUIT_API ProtocolError : public Error {
 public:
  using Error::Error;
};

/// No server at the address, a refused connection, a failed handshake.
class CONDUIT_API ConnectError : public Error {
 public:
  using Error::Error;
};

/// The peer could not serve a request: no object with the id, the stub gave no
/// reply, or the stub threw. what() carries the peer's reason.
class CONDUIT_API RemoteError : public Error {
 public:
  using Error::Error;
};

/// A call's deadline passed before its reply came (see deadline.h). The call is
/// abandoned: its reply, should it still come, is dropped. The connection stays.
class CONDUIT_API DeadlineError : public Error {
 public:
  using Error::Error;
};

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_ERRORS_H
