/*
 * Answers two questions about a pointer to a remote object, which connection it uses and what to
 * call it in output, by casting it at run time to a proxy class. Two templates do the work and a
 * macro stamps out plain overloads on top of them, one pair for each interface.
 */
#include "common/peer.h"

namespace korvel_tools {

using namespace vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;

namespace {

template <class Proxy, class I>
std::shared_ptr<conduit::ConnectionHandler> ConnectionOfProxy(const std::shared_ptr<I>& object) {
  // An object living in this process fails the cast and gives an empty connection, which Reachable
  // reads as always reachable.
  const auto proxy = std::dynamic_pointer_cast<Proxy>(object);
  return proxy ? proxy->GetConnectionHandler() : nullptr;
}

template <class I>
std::string NameOf(const std::shared_ptr<I>& object, const char* interfaceName) {
  if (!object) return "none";
  // Only the object id is needed here, so the common proxy base will do and no proxy class has to
  // be named.
  const auto proxy = std::dynamic_pointer_cast<conduit::IProxy>(object);
  if (!proxy) return std::string(interfaceName) + "(local)";
  return std::string(interfaceName) + "#" + std::to_string(proxy->GetObjectId());
}

}  // namespace

// The two functions for one interface, spelled once for all seven.
#define KORVEL_TOOLS_PEER(Short)                                                          \
  Connection ConnectionOf(const std::shared_ptr<I##Short>& o) { return ConnectionOfProxy<Short##Proxy>(o); } \
  std::string Name(const std::shared_ptr<I##Short>& o) { return NameOf(o, #Short); }

KORVEL_TOOLS_PEER(PrintDevice)
KORVEL_TOOLS_PEER(PrintDeviceClient)
KORVEL_TOOLS_PEER(PrinterSuspendClient)
KORVEL_TOOLS_PEER(Printer)
KORVEL_TOOLS_PEER(Set)
KORVEL_TOOLS_PEER(Sheet)
KORVEL_TOOLS_PEER(ProgressMonitor)

#undef KORVEL_TOOLS_PEER

}  // namespace korvel_tools
