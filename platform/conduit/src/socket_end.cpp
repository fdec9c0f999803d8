#include "socket_end.h"

#include "socket_address.h"
#include "socket_handshake.h"
#include "socket_link.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace vemra::proglibs::conduit::detail {

// The kernel recorded these when the peer connected or began to listen, so they do not follow
// later changes. On failure `credentials` stays untouched.
bool ReadPeerCredentials(int fd, PeerCredentials& credentials) {
  ucred kernel{};
  socklen_t size = sizeof kernel;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &kernel, &size) != 0 || size != sizeof kernel) return false;
  credentials.pid = kernel.pid;
  credentials.uid = kernel.uid;
  credentials.gid = kernel.gid;
  return true;
}

SocketEnd::SocketEnd(bool isServer, std::vector<std::string> modules, std::shared_ptr<SocketLink> link,
                     PeerCredentials peer, std::size_t frameLimit)
    : ConnectionEnd(isServer, std::move(modules)), link_(std::move(link)), peer_(peer), frameLimit_(frameLimit) {}

SocketEnd::~SocketEnd() {
  // Shutdown comes first, since JoinThreads waits for threads that end only once the connection
  // does.
  link_->Shutdown(std::string());
  link_->JoinThreads();
}

std::shared_ptr<ByteStream> SocketEnd::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  CheckRequestSize(request);
  if (request->Size() > frameLimit_) {
    throw StreamError("request of " + std::to_string(request->Size()) + " bytes exceeds the frame limit of " +
                      std::to_string(frameLimit_) + " bytes");
  }
  // A callback served during the call may drop the caller's last reference
  // to this end; it stays until the call returns.
  const std::shared_ptr<ConnectionEnd> self = shared_from_this();
  if (!waitForReply) {
    link_->Post(*request);
    return nullptr;
  }
  return link_->Call(*request);
}

void SocketEnd::Close() {
  link_->Shutdown(std::string());
  Lose();
}

bool SocketEnd::IsConnected() { return !link_->IsLost() && ConnectionEnd::IsConnected(); }

void SocketEnd::SetServerInfo(std::vector<std::string> modules, std::string checksum) {
  serverModules_ = std::move(modules);
  checksum_ = std::move(checksum);
}

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component, const std::string& address,
                                                     const std::vector<std::string>& modules) {
  const SocketAddress resolved = ResolveSocketAddress(component, address);
  const std::string where = "component " + component + " at " + resolved.text;
  // Nobody there: the message names the address as the caller knows it.
  const std::string nobody =
      "no server for component " + component + " at " + (resolved.isDefault ? "the default address" : resolved.text);
  if (resolved.isDefault && !PreparePrivateDirectory(component, resolved, false)) throw ConnectError(nobody);
  const SocketSettings settings = GetSocketSettings();
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw ConnectError("cannot connect to " + where + ": " + std::strerror(errno));
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, resolved.path.c_str(), resolved.path.size() + 1);
  int connected;
  do {
    connected = connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) throw ConnectError(nobody);
    throw ConnectError("cannot connect to " + where + ": " + std::strerror(error));
  }
  auto reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  Welcome welcome = ClientHandshake(socket.Get(), *reader, component, resolved.text, modules,
                                    settings.handshakeTimeout);
  PeerCredentials peer;
  ReadPeerCredentials(socket.Get(), peer);
  LinkOptions options;
  options.frameLimit = settings.frameLimit;
  options.servingThreads = settings.servingThreads;
  options.idleTimeout = settings.idleThreadTimeout;
  auto link = std::make_shared<SocketLink>(std::move(socket), std::move(reader),
                                           "server of " + where + " (pid " + std::to_string(peer.pid) + ")", options);
  auto end = std::make_shared<SocketEnd>(false, modules, link, peer, settings.frameLimit);
  end->SetServerInfo(std::move(welcome.modules), std::move(welcome.checksum));
  link->Attach(end);
  link->Start(nullptr);
  return end;
}

}  // namespace vemra::proglibs::conduit::detail
