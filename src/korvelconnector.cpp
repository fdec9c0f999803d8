// The connector: how a client reaches the server's root object and how a
// server offers itself. One process-wide IPrintDeviceConnector does the work
// for the static entry points of IPrintDevice.
#include <vemra/iface/korvel/brokers.h>
#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/interfaces.h>
#include <vemra/iface/korvel/reference_marshallers.h>
#include <vemra/proglibs/conduit/conduit.h>

#include "report.h"
#include "version.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vemra::iface::Korvel {

const std::string InterfaceVersion("4.0.0");

namespace {

const char kComponentName[] = "KORVEL";
const char kRootInterfaceName[] = "PrintDevice";
const char kProtocolChecksum[] = "BD2C419DADE8D826E1A347CE67FAEF20";

// This component first, then the siblings whose types its messages carry.
std::vector<std::string> ModuleList() { return {"korvel", "jobtune", "gearhand", "pixelforms"}; }

// The root request: object id 0, module id 0, method id 0, no arguments.
std::shared_ptr<conduit::ByteStream> SendRootRequest(conduit::ConnectionHandler& connection) {
  std::shared_ptr<conduit::ByteStream> request = connection.Allocate(9);
  conduit::IntMarshaller::Encode(*request, 0);
  conduit::ByteMarshaller::Encode(*request, 0);
  conduit::IntMarshaller::Encode(*request, 0);
  return connection.Send(std::move(request), true);
}

bool HasBroker(const std::shared_ptr<InterfaceBrokers>& brokers) { return brokers && brokers->broker; }

}  // namespace

// Lives from the loading of the library to its unloading. The stored
// implementation is written by (un)registration and read by the root stub
// factory on the runtime's threads, hence the atomic shared-pointer operations.
class IPrintDeviceConnector : public conduit::Connector {
 public:
  IPrintDeviceConnector() = default;
  // Releases the registered implementation, then the Connector part goes.
  ~IPrintDeviceConnector() override { std::atomic_store(&implementation_, std::shared_ptr<IPrintDevice>()); }

  std::shared_ptr<IPrintDevice> Connect(const std::string& address, std::shared_ptr<InterfaceBrokers> brokers);
  std::shared_ptr<IPrintDevice> Connect(std::shared_ptr<InterfaceBrokers> brokers) {
    return Connect(std::string(), std::move(brokers));
  }
  void RegisterServer(std::shared_ptr<IPrintDevice> implementation, bool serveOnCallingThread,
                      std::shared_ptr<InterfaceBrokers> brokers);
  void UnregisterServer();

 private:
  conduit::StubFactory RootStubFactory(std::shared_ptr<InterfaceBrokers> brokers);

  std::shared_ptr<IPrintDevice> implementation_;
};

namespace {

// Made with new and owned at once: the runtime may keep weak references to the
// connector, and those must not keep its storage alive after the library let
// it go (as storage shared with the control block would be).
const std::shared_ptr<IPrintDeviceConnector> theConnector(new IPrintDeviceConnector());

}  // namespace

std::shared_ptr<IPrintDevice> IPrintDeviceConnector::Connect(const std::string& address,
                                                             std::shared_ptr<InterfaceBrokers> brokers) {
  const std::shared_ptr<conduit::ConnectionHandler> connection = ConnectImpl(kComponentName, address, ModuleList());
  if (!connection) {
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDeviceConnector::Connect",
                 "The runtime gave no connection to the server");
    return nullptr;
  }
  const std::shared_ptr<conduit::ByteStream> reply = SendRootRequest(*connection);
  if (!reply) {
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDeviceConnector::Connect",
                 "The connection was lost before the server answered the root request");
    return nullptr;
  }
  const WireContext wire{connection, brokers};
  std::shared_ptr<IPrintDevice> device = PrintDeviceMarshaller::Decode(*reply, wire);
  const std::string serverVersion = conduit::StringMarshaller::Decode(*reply);
  connection->Free(reply);
  if (serverVersion != InterfaceVersion) {
    const std::string text =
        "Server version differs from client version (" + serverVersion + " != " + InterfaceVersion + ")";
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDeviceConnector::Connect", "%s", text.c_str());
  }
  return device;
}

void IPrintDeviceConnector::RegisterServer(std::shared_ptr<IPrintDevice> implementation, bool serveOnCallingThread,
                                           std::shared_ptr<InterfaceBrokers> brokers) {
  if (!implementation) {
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDeviceConnector::RegisterServer",
                 "Cannot register an empty server implementation");
    return;
  }
  void* const rootObject = static_cast<void*>(implementation.get());
  const std::shared_ptr<IPrintDevice> earlier = std::atomic_exchange(&implementation_, std::move(implementation));
  SetProtocolChecksum(kProtocolChecksum);
  try {
    RegisterServerImpl(kComponentName, serveOnCallingThread, kRootInterfaceName, rootObject,
                       RootStubFactory(std::move(brokers)), ModuleList());
  } catch (...) {
    // The runtime refused (a server of the component is registered already):
    // a registration that still stands keeps serving the implementation it
    // was made for.
    std::atomic_store(&implementation_, earlier);
    throw;
  }
}

void IPrintDeviceConnector::UnregisterServer() {
  UnregisterServerImpl();
  std::atomic_store(&implementation_, std::shared_ptr<IPrintDevice>());
}

// Holds the connector weakly: the runtime keeps the factory inside the
// connector's own registration, and a strong reference would keep the
// connector alive through itself.
conduit::StubFactory IPrintDeviceConnector::RootStubFactory(std::shared_ptr<InterfaceBrokers> brokers) {
  std::weak_ptr<IPrintDeviceConnector> connector =
      std::static_pointer_cast<IPrintDeviceConnector>(shared_from_this());
  return [connector = std::move(connector), brokers = std::move(brokers)](
             void* object, int objectId,
             std::shared_ptr<conduit::ConnectionHandler> connection) -> std::shared_ptr<conduit::IStub> {
    const std::shared_ptr<IPrintDeviceConnector> self = connector.lock();
    std::shared_ptr<IPrintDevice> implementation = self ? std::atomic_load(&self->implementation_) : nullptr;
    // Unregistered in the meantime: no stub, and the runtime fails the request.
    if (!implementation || !HasBroker(brokers)) return nullptr;
    return brokers->broker->makePrintDeviceStub(object, objectId, std::move(connection), brokers,
                                                std::move(implementation));
  };
}

// ---- the entry points

std::shared_ptr<IPrintDevice> IPrintDevice::Connect() {
  KORVEL_ENTRY_TRACE("korvelconnector", "vemra::iface::Korvel::IPrintDevice::Connect");
  return theConnector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IPrintDevice> IPrintDevice::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  KORVEL_ENTRY_TRACE("korvelconnector", "vemra::iface::Korvel::IPrintDevice::ConnectUsingBrokers");
  if (!HasBroker(brokers)) {
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDevice::ConnectUsingBrokers",
                 "The brokers record holds no broker");
    return nullptr;
  }
  return theConnector->Connect(std::move(brokers));
}

void IPrintDevice::RegisterServer(std::shared_ptr<IPrintDevice> implementation) {
  theConnector->RegisterServer(std::move(implementation), false, MakeInterfaceBrokers());
}

void IPrintDevice::RegisterServerUsingBrokers(std::shared_ptr<IPrintDevice> implementation,
                                              std::shared_ptr<InterfaceBrokers> brokers) {
  if (!HasBroker(brokers)) {
    KORVEL_FATAL("korvelconnector", "vemra::iface::Korvel::IPrintDevice::RegisterServerUsingBrokers",
                 "The brokers record holds no broker");
    return;
  }
  theConnector->RegisterServer(std::move(implementation), false, std::move(brokers));
}

void IPrintDevice::UnregisterServer() {
  KORVEL_ENTRY_TRACE("korvelconnector", "vemra::iface::Korvel::IPrintDevice::UnregisterServer");
  theConnector->UnregisterServer();
}

}  // namespace vemra::iface::Korvel
