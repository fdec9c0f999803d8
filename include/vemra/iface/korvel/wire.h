/// @file
/// What every marshaller of the component hands down to the marshallers it calls.
///
/// The public marshaller operations take the stream, the connection and the
/// brokers as shared pointers by value. Between marshallers the component uses
/// the nested form, which takes the stream by reference and these two by
/// reference through a WireContext, so that a record of many fields does not
/// copy shared pointers per field. A WireContext lives only for the duration
/// of one top-level Encode or Decode.
#ifndef VEMRA_IFACE_KORVEL_WIRE_H
#define VEMRA_IFACE_KORVEL_WIRE_H

#include <vemra/proglibs/conduit/conduit.h>

#include <memory>

namespace vemra::iface::Korvel {

/// The IPC runtime, as the component names it.
namespace conduit = ::vemra::proglibs::conduit;

struct InterfaceBrokers;

/// The connection and the brokers of one top-level Encode or Decode, by reference.
struct WireContext {
  const std::shared_ptr<conduit::ConnectionHandler>& connection;   ///< the connection the message travels on (may be empty for data)
  const std::shared_ptr<InterfaceBrokers>& brokers;                 ///< makes the proxies and stubs of references
};

}  // namespace vemra::iface::Korvel

#endif  // VEMRA_IFACE_KORVEL_WIRE_H
