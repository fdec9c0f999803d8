/// @file
/// The brokers record: what every proxy, stub and marshaller of a connection
/// is made with. It owns the component's broker (the factory of every proxy
/// and stub) and has the sibling components' brokers records as virtual bases,
/// so the same object is handed to their marshallers as their own record.
///
/// Always held by std::shared_ptr. Keeps no changing state: it may be used on
/// any thread.
#ifndef VEMRA_IFACE_KORVEL_INTERFACE_BROKERS_H
#define VEMRA_IFACE_KORVEL_INTERFACE_BROKERS_H

#include <vemra/iface/gearhand/gearhand.h>
#include <vemra/iface/jobtune/jobtune.h>
#include <vemra/iface/korvel/export.h>
#include <vemra/iface/pixelforms/pixelforms.h>

#include <memory>

namespace vemra::iface::Korvel {

class InterfaceBroker;

/// The brokers record of a connection (see the file's comment).
struct KORVEL_EXPORT InterfaceBrokers : virtual vemra::iface::jobtune::InterfaceBrokers,
                                        virtual vemra::iface::gearhand::InterfaceBrokers,
                                        virtual vemra::iface::pixelforms::InterfaceBrokers {
  /// A record without a broker; MakeInterfaceBrokers makes one with the default broker.
  InterfaceBrokers();
  ~InterfaceBrokers() override;
  InterfaceBrokers(const InterfaceBrokers&) = delete;
  InterfaceBrokers& operator=(const InterfaceBrokers&) = delete;

  /// This component's broker; deleted with the record. A record without one
  /// cannot make anything.
  std::unique_ptr<InterfaceBroker> broker;
};

/// A new record, made in one allocation, whose broker is a default InterfaceBroker.
KORVEL_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace vemra::iface::Korvel

#endif  // VEMRA_IFACE_KORVEL_INTERFACE_BROKERS_H
