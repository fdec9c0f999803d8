// The client's way to a server over the socket: find the address, connect
// within the handshake time, do the handshake, start the connection.
#include "socket/address.h"
#include "socket/end.h"
#include "socket/handshake.h"
#include "socket/link.h"
#include "socket/plain_channel.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vemra::proglibs::conduit::detail {
namespace {

// A local connect waits while the server's backlog is full, for as long as
// the server does not accept: non-blocking, it is tried again until the
// deadline instead.
UniqueFd ConnectBounded(const std::string& path, std::chrono::steady_clock::time_point deadline,
                        const std::string& where, const std::string& nobody) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw ConnectError("cannot connect to " + where + ": " + std::strerror(errno));
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (connect(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == ENOENT || error == ECONNREFUSED) throw ConnectError(nobody);
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      throw ConnectError("cannot connect to " + where + ": " +
                         (error == EAGAIN ? std::string("the server accepts no connection") : std::strerror(error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int flags = fcntl(socket.Get(), F_GETFL);
  fcntl(socket.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return socket;
}

}  // namespace

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component, const std::string& address,
                                                     const std::vector<std::string>& modules) {
  const SocketAddress resolved = ResolveSocketAddress(component, address);
  RequireLocalAddress(component, resolved);
  const std::string where = "component " + component + " at " + resolved.text;
  // Nobody there: the message names the address as the caller knows it.
  const std::string nobody =
      "no server for component " + component + " at " + (resolved.isDefault ? "the default address" : resolved.text);
  if (resolved.isDefault && !PreparePrivateDirectory(component, resolved, false)) throw ConnectError(nobody);
  const SocketSettings settings = GetSocketSettings();
  const auto deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
  UniqueFd socket = ConnectBounded(resolved.path, deadline, where, nobody);
  PeerCredentials peer;
  if (!ReadPeerCredentials(socket.Get(), peer)) {
    throw ConnectError("cannot connect to " + where + ": the kernel does not say who runs the server");
  }
  // Before anything is sent: a server of another user could be anyone's.
  const bool trusted = peer.uid == geteuid() || peer.uid == 0 ||
                       std::find(settings.allowedServerUsers.begin(), settings.allowedServerUsers.end(),
                                 static_cast<unsigned>(peer.uid)) != settings.allowedServerUsers.end();
  if (!trusted) {
    const std::string name = UserName(peer.uid);
    throw ConnectError("refused to connect to " + where + ": the server runs as user " +
                       (name.empty() ? std::to_string(peer.uid) : name + " (" + std::to_string(peer.uid) + ")") +
                       ", neither this process's user nor root nor one allowed (SocketSettings::allowedServerUsers)");
  }
  const std::string peerName = "server of " + where + " (pid " + std::to_string(peer.pid) + ")";
  std::unique_ptr<Channel> channel = std::make_unique<PlainChannel>(std::move(socket), peerName);
  auto reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  const auto left = std::max(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
      std::chrono::milliseconds(1));
  Welcome welcome = ClientHandshake(*channel, *reader, component, resolved.text, modules, left);
  std::string failure;
  auto watch = KernelWatch::Make(channel->Descriptor(), failure);
  if (!watch) throw ConnectError("cannot connect to " + where + ": " + failure);
  auto link = std::make_shared<SocketLink>(std::move(channel), std::move(watch), std::move(reader), peerName,
                                           LinkOptionsFrom(settings));
  auto end = std::make_shared<SocketEnd>(false, modules, link, peer, settings.frameLimit, settings.callDeadline);
  end->SetServerInfo(std::move(welcome.modules), std::move(welcome.checksum));
  link->Attach(end);
  link->Start(nullptr);
  return end;
}

}  // namespace vemra::proglibs::conduit::detail
