/// @file
/// Korvel: the print-device interface component. Everything public.
///
/// A client:
///   std::shared_ptr<IPrintDevice> device = IPrintDevice::Connect();
///   std::shared_ptr<IPrinter> printer = device->registerClient(myClient);
/// A server derives from IPrintDevice and calls the protected
/// IPrintDevice::RegisterServer(implementation).
#ifndef VEMRA_IFACE_KORVEL_KORVEL_H
#define VEMRA_IFACE_KORVEL_KORVEL_H

#include <vemra/iface/korvel/enums.h>
#include <vemra/iface/korvel/records.h>
#include <vemra/iface/korvel/data_marshallers.h>
#include <vemra/iface/korvel/interfaces.h>
#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/brokers.h>
#include <vemra/iface/korvel/reference_marshallers.h>
#include <vemra/iface/korvel/proxies.h>
#include <vemra/iface/korvel/stubs.h>
#include <vemra/iface/korvel/text.h>

#endif  // VEMRA_IFACE_KORVEL_KORVEL_H
