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
///
/// A client's connect throws one of the two kinds below where it can tell
/// what happened, and ConnectError itself where nothing answered at the
/// address (no socket file, nothing listening, no answer in time, a host
/// that does not resolve). A program that tells its users apart "nobody is
/// there" from "the server is there but will not take you" catches them
/// in that order: RefusedError, SettingsError, ConnectError.
class CONDUIT_API ConnectError : public Error {
 public:
  using Error::Error;
};

/// A server answered at the address and the connection was refused: by the
/// server (its refusal in the handshake: an access or a bound, another
/// component, another protocol version), by TLS on either side (a
/// certificate that does not verify, an unknown CA, no client certificate,
/// a peer that is no TLS server), or by this client's own check of who runs
/// the server. what() says which, in words.
class CONDUIT_API RefusedError : public ConnectError {
 public:
  using ConnectError::ConnectError;
};

/// Nothing was tried because this process's own settings cannot work: no
/// trust anchors for a tls: address, a certificate or key file that cannot
/// be used, a plain tcp: address that is not on loopback.
class CONDUIT_API SettingsError : public ConnectError {
 public:
  using ConnectError::ConnectError;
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
