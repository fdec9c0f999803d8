// The client's way to a server over a socket: find the address, connect
// within the handshake time, do the handshake, start the connection.
//
// Over the network the handshake time covers everything before the first
// call: resolving the host, the TCP connect (every address in turn), the TLS
// handshake with its certificate checks, and the runtime's hello and welcome
// inside TLS. The TLS pieces say what failed (socket/tls_context.h), and
// that goes into the ConnectError.
//
// What the caller is told, by the kind of ConnectError (errors.h): nothing
// answered in time, or nothing is there (ConnectError); something answered
// and the connection was refused, by it or by this side's checks of it
// (RefusedError); this process's settings cannot work (SettingsError).
#include "socket/address.h"
#include "socket/end.h"
#include "socket/handshake.h"
#include "socket/link.h"
#include "socket/liveness.h"
#include "socket/net_address.h"
#include "socket/plain_channel.h"
#include "socket/tls_channel.h"
#include "socket/tls_context.h"
#include "socket/watch.h"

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

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(1));
}

// Whether none of the host's addresses is a loopback address (false when
// it does not resolve: that is the caller's own failure to tell).
bool NoLoopback(const SocketAddress& address, std::chrono::steady_clock::time_point deadline) {
  try {
    for (const Endpoint& endpoint : ResolveEndpoints(address, false, deadline)) {
      if (IsLoopback(endpoint.Get())) return false;
    }
    return true;
  } catch (const ConnectError&) {
    return false;
  }
}

void Blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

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
    if (error == EACCES || error == EPERM) {
      // The socket (or its folder) is there and does not let this user in.
      throw RefusedError("cannot connect to " + where + ": access denied: the socket's permissions do not let " +
                         "this user in (" + std::strerror(error) + ")");
    }
    if (error != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      throw ConnectError("cannot connect to " + where + ": " +
                         (error == EAGAIN ? std::string("the server accepts no connection") : std::strerror(error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Blocking(socket.Get());
  return socket;
}

std::shared_ptr<ConnectionHandler> ConnectOverNetwork(const std::string& component, const SocketAddress& resolved,
                                                      const std::vector<std::string>& modules,
                                                      const SocketSettings& settings) {
  const std::string where = "component " + component + " at " + resolved.text;
  const auto deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
  // Before the socket: settings that cannot work fail without touching the network.
  std::shared_ptr<TlsContext> context;
  if (resolved.transport == Transport::kTls) {
    try {
      context = TlsContext::ForRole(TlsRole::kClient);
    } catch (const ConnectError& error) {
      throw SettingsError("cannot connect to " + where + ": " + error.what());
    }
  }
  UniqueFd socket;
  try {
    socket = ConnectTcp(resolved, deadline, where);
  } catch (const ConnectError& error) {
    if (resolved.transport == Transport::kTcp && !settings.allowUnencryptedNetwork && NoLoopback(resolved, deadline)) {
      throw SettingsError(error.what());   // refused here, before anything was sent
    }
    throw;
  }
  const std::string remote = RemoteEndpoint(socket.Get());
  EndpointClaim claim = ClaimClientEndpoint(socket.Get());
  conduit::PeerIdentity identity;
  identity.address = remote;
  std::string peerName;
  std::unique_ptr<Channel> channel;
  if (resolved.transport == Transport::kTcp) {
    identity.transport = "tcp";
    peerName = "server of " + where + " (" + remote + ")";
    Blocking(socket.Get());   // the reader with nothing else to do blocks in recv()
    channel = std::make_unique<PlainChannel>(std::move(socket), peerName);
  } else {
    identity.transport = "tls";
    TlsHandshake handshake(context, std::move(socket), resolved.host, resolved.hostKind != HostKind::kName, remote);
    if (!RunHandshake(handshake, deadline, settings.handshakeTimeout)) {
      const std::string failure = "cannot connect to " + where + ": TLS handshake failed: " + handshake.Failure();
      // Past the deadline nothing answered; before it, the handshake was refused.
      if (std::chrono::steady_clock::now() >= deadline) throw ConnectError(failure);
      throw RefusedError(failure);
    }
    identity.certificate = handshake.Peer().subject;
    identity.fingerprint = handshake.Peer().fingerprint;
    peerName = "server of " + where + " (" + handshake.Peer().Describe() + ")";
    channel = handshake.Finish();
  }
  // In TLS 1.3 a server that refuses this client's certificate says so after
  // the client's part is done: the reason arrives as an alert in place of
  // the welcome, and ClientHandshake puts it into its ConnectError.
  auto reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  Welcome welcome = ClientHandshake(*channel, *reader, component, resolved.text, modules, Left(deadline));
  LinkOptions options = LinkOptionsFrom(settings);
  options.network = true;
  std::string failure;
  auto watch = KernelWatch::Make(channel->Descriptor(), failure);
  if (!watch) throw ConnectError("cannot connect to " + where + ": " + failure);
  auto link = std::make_shared<SocketLink>(std::move(channel), std::move(watch), std::move(reader), peerName, options);
  auto end = std::make_shared<SocketEnd>(false, modules, link, PeerCredentials{}, settings.frameLimit,
                                         settings.callDeadline);
  end->SetNetworkPeer(std::move(identity), std::move(claim));
  end->SetServerInfo(std::move(welcome.modules), std::move(welcome.checksum));
  link->Attach(end);
  link->Start(nullptr);
  WatchLiveness(link);
  return end;
}

}  // namespace

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component, const std::string& address,
                                                     const std::vector<std::string>& modules) {
  const SocketAddress resolved = ResolveSocketAddress(component, address);
  if (resolved.IsNetwork()) return ConnectOverNetwork(component, resolved, modules, GetSocketSettings());
  const std::string where = "component " + component + " at " + resolved.text;
  // Nobody there: the message names the address as the caller knows it.
  const std::string nobody =
      "no server for component " + component + " at " +
      (resolved.isDefault ? "the default address (" + resolved.text + ")" : resolved.text);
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
    throw RefusedError("refused to connect to " + where + ": the server runs as user " +
                       (name.empty() ? std::to_string(peer.uid) : name + " (" + std::to_string(peer.uid) + ")") +
                       ", neither this process's user nor root nor one allowed (SocketSettings::allowedServerUsers)");
  }
  const std::string peerName = "server of " + where + " (pid " + std::to_string(peer.pid) + ")";
  std::unique_ptr<Channel> channel = std::make_unique<PlainChannel>(std::move(socket), peerName);
  auto reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  Welcome welcome = ClientHandshake(*channel, *reader, component, resolved.text, modules, Left(deadline));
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
