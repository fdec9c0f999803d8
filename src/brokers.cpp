// The brokers record and the default broker: the factories of every proxy and
// stub of a connection.
#include <vemra/iface/korvel/brokers.h>
#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/proxies.h>
#include <vemra/iface/korvel/stubs.h>

#include <memory>
#include <utility>

namespace vemra::iface::Korvel {

InterfaceBrokers::InterfaceBrokers() = default;

InterfaceBrokers::~InterfaceBrokers() = default;

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  std::shared_ptr<InterfaceBrokers> brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

InterfaceBroker::InterfaceBroker() = default;

InterfaceBroker::~InterfaceBroker() = default;

}  // namespace vemra::iface::Korvel

// Generated: the default make...Proxy, make...Stub and get...Instance.
#include "brokers.inc"
