// SocketEnd: a connection end over a stream socket (local, TCP or TLS).
//
// The tables, numbering and dispatch are the shared ConnectionEnd's; this
// end adds the frame headroom (so a message and its frame header leave in
// one write) and hands Send and Close to its SocketLink, which does the I/O
// and owns the threads.
//
// Thread-safe like every ConnectionHandler. Destroying the end (when its last
// owner lets go) closes the connection and waits for its serving threads,
// none of which can be running user code for it at that point.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_END_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_END_H

#include "connection_end.h"
#include "socket/frame.h"
#include "socket/net_address.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class SocketLink;

// Who is at the other end, as the kernel says (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// False when the kernel does not say.
bool ReadPeerCredentials(int fd, PeerCredentials& credentials);

// The name of user `uid`; empty when the system has none.
std::string UserName(uid_t uid);

class SocketEnd final : public ConnectionEnd {
 public:
  // `callDeadline`: how long a call may wait for its reply unless the
  // calling thread says otherwise (deadline.h); zero: no limit.
  SocketEnd(bool isServer, std::vector<std::string> modules, std::shared_ptr<SocketLink> link,
            PeerCredentials peer, std::size_t frameLimit, std::chrono::milliseconds callDeadline);
  ~SocketEnd() override;

  // StreamError for a request of the wrong size or one over the frame limit.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Close() override;
  // False from the moment the link is lost, before the tables are emptied:
  // a caller whose Send returned empty because of the loss sees it here.
  bool IsConnected() override;

  const PeerCredentials& Peer() const { return peer_; }
  conduit::PeerIdentity Identity() const override;
  // A network connection's peer, set once before the end is handed out
  // (Identity and the runtime's view then give it instead of the local
  // credentials: address, certificate, and for a tcp: peer on loopback its
  // user), with the claim of this process's endpoint that lives as long as
  // the end.
  void SetNetworkPeer(conduit::PeerIdentity identity, EndpointClaim claim = EndpointClaim());
  // What the server told the client in the handshake (client ends only).
  const std::vector<std::string>& ServerModules() const { return serverModules_; }
  const std::string& ProtocolChecksum() const { return checksum_; }
  void SetServerInfo(std::vector<std::string> modules, std::string checksum);

  // For the link: serve one request from the peer; the loss of the connection.
  DispatchResult ServeRequest(const std::shared_ptr<ByteStream>& request) { return Dispatch(request); }
  void LoseNow() { Lose(); }

 protected:
  std::size_t FrameHeadroom() const override { return kFrameHeaderSize; }
  HandOverCounts HandOvers() const override;

 private:
  const std::shared_ptr<SocketLink> link_;
  const PeerCredentials peer_;
  const std::size_t frameLimit_;
  const std::chrono::milliseconds callDeadline_;
  std::vector<std::string> serverModules_;   // set once, before the end is handed out
  std::string checksum_;
  std::optional<conduit::PeerIdentity> networkPeer_;   // likewise
  EndpointClaim claim_;
};

// A connection to the server of `component` at `address` (empty: the
// configured or default address), made in socket/connect.cpp within the
// handshake time. ConnectError naming both when nobody answers there, the
// server refuses, or the handshake fails.
std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component, const std::string& address,
                                                     const std::vector<std::string>& modules);

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_END_H
