// Whether the other side of a remote object is still there.
//
// Calls without a result return normally when the connection is lost, so a
// caller that must notice a vanished peer asks the proxy's connection after
// the call. A local object (not a proxy) is always reachable.
#ifndef KORVEL_TOOLS_COMMON_PEER_H
#define KORVEL_TOOLS_COMMON_PEER_H

#include <vemra/iface/korvel/korvel.h>

#include <memory>
#include <string>

namespace korvel_tools {

namespace korvel = vemra::iface::Korvel;

// The connection behind a proxy; empty for a local object.
using Connection = std::shared_ptr<vemra::proglibs::conduit::ConnectionHandler>;
Connection ConnectionOf(const std::shared_ptr<korvel::IPrintDevice>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::IPrintDeviceClient>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::IPrinterSuspendClient>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::IPrinter>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::ISet>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::ISheet>& object);
Connection ConnectionOf(const std::shared_ptr<korvel::IProgressMonitor>& object);

// "ProgressMonitor#3" for a proxy (its object id on the connection),
// "ProgressMonitor(local)" for a local object, "none" for an empty pointer:
// the same names korvel-inspect prints.
std::string Name(const std::shared_ptr<korvel::IPrintDevice>& object);
std::string Name(const std::shared_ptr<korvel::IPrintDeviceClient>& object);
std::string Name(const std::shared_ptr<korvel::IPrinterSuspendClient>& object);
std::string Name(const std::shared_ptr<korvel::IPrinter>& object);
std::string Name(const std::shared_ptr<korvel::ISet>& object);
std::string Name(const std::shared_ptr<korvel::ISheet>& object);
std::string Name(const std::shared_ptr<korvel::IProgressMonitor>& object);

// Whether calls on `object` can still reach the other side.
template <class I>
bool Reachable(const std::shared_ptr<I>& object) {
  if (!object) return false;
  const Connection connection = ConnectionOf(object);
  return !connection || connection->IsConnected();
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_PEER_H
