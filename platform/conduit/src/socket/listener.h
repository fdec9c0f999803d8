// SocketListener: where a registered server accepts clients over sockets.
//
// A listener listens at one or more addresses (settings.h: a local socket,
// tcp:, tls:), all served by the same accept loop. Open binds them all, or
// none: a local address gets its socket (its permissions as socket/access.h
// says) beside a lock file that the listener holds while it lives, so a
// second server for the same address fails at once while a socket left
// behind by a dead server is replaced. With socket activation
// (SocketSettings::socketActivation) the listener takes the socket the
// service manager bound instead (socket/activation.h) in place of its local
// addresses, and leaves that socket's file alone. A network
// address gets a TCP socket (port 0: any free port, which Addresses()
// reports), plain tcp: only at a loopback address unless
// SocketSettings::allowUnencryptedNetwork.
//
// One thread (the accept loop) does all the work before a client has a
// connection of its own: it accepts, checks who the client is, counts it
// against its peer's bound, and drives every client's handshake at once,
// without waiting on any of them: for tls: the TLS handshake first
// (certificates checked both ways, socket/tls_channel.h), then the
// runtime's hello, both within the handshake time. A client that says
// nothing, or half of either handshake, holds nothing but its socket, for
// at most that time; and when its peer is at its bound of connections, a
// newer client of the same peer takes its place. The number of clients in
// their handshake is bounded; when a new one comes while that many are, the
// oldest of the peer who has the most goes, so that nobody can keep others
// out, also not clients of their own. A welcomed client gets the
// registration's hooks (server_registry.h), run on a thread of the
// process's watch, and its socket goes into that watch (no thread of its own);
// a network client also a liveness watch (socket/liveness.h).
//
// Who a peer is, for the bounds per peer (socket/peer_counts.h): a local
// client's user (from the kernel); a tcp: client on loopback likewise (the
// kernel's socket diagnostics, socket/socket_user.h), let in by the same
// rule as a local client (socket/access.h) and refused when the kernel does
// not say; a network client's certificate (by its SHA-256 fingerprint) once
// TLS has authenticated it, else its host (an IPv4 address, an IPv6 /64).
// A TLS client is counted by its host while its TLS handshake runs, since
// nothing else is known of it yet, and moves to its certificate afterwards,
// checked then. Every client is counted from its accept to the close of its
// connection, in one count (its PeerSlot moves with it), so handshakes that
// run at once cannot pass a bound. Network peers known only by their
// address also count together against a bound of their own.
//
// Descriptors. The listener keeps a few file descriptors in reserve. When
// the process has run out (accept fails, or a connection's kernel watch
// cannot be made), the peer with the most connections gives way: when the
// new client's peer, counting the client, would still hold fewer than
// that peer, one of that peer's connections goes (one in its handshake
// first, else its newest) with a report saying why, and the reserve
// carries the new client until that connection's descriptors are free;
// otherwise the client is accepted with the reserve only to be told why it
// is refused. Descriptors that come back go to the reserve before any new
// client gets them.
//
// A plaintext client at a tls: address and a TLS client at a tcp: address
// are both refused with a reason the client can read: a runtime refusal in
// plaintext, which a TLS client recognises as such.
//
// Threads: Serve runs the accept loop on the calling thread until Stop;
// Start runs it on a thread of the listener. Stop may be called from any
// thread (also from a request being served on one of its connections) and
// more than once; no lock of the listener is held while connections close.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LISTENER_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LISTENER_H

#include "server_registry.h"
#include "socket/address.h"
#include "socket/end.h"
#include "socket/fd.h"
#include "socket/frame.h"
#include "socket/net_address.h"
#include "socket/peer_counts.h"
#include "socket/socket_user.h"
#include "socket/tls_channel.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/settings.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  // ConnectError naming the component and the address when another server
  // holds an address, a directory is unsafe, a socket cannot be made, or a
  // tls: address has no usable certificate; nothing stays bound then.
  // With socket activation, ConnectError also when the process inherited no
  // fitting socket.
  static std::shared_ptr<SocketListener> Open(std::shared_ptr<Server> server, std::vector<SocketAddress> addresses);

  SocketListener(std::shared_ptr<Server> server, std::vector<SocketAddress> addresses);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  void Serve() EXCLUDES(mutex_);
  void Start() EXCLUDES(mutex_);
  // Stops accepting, removes the local sockets, closes every connection of
  // the listener (their waiting callers return) and waits for its threads.
  void Stop() EXCLUDES(mutex_);

  // Where it listens, in the order given: each address as written, with the
  // port it got in place of port 0 ("tls:0.0.0.0:40123"). Fixed once open.
  const std::vector<std::string>& Addresses() const { return addresses_; }

 private:
  // One address the listener accepts clients at; fixed once bound.
  struct Listening {
    SocketAddress address;
    std::string text;   // as Addresses() reports it
    UniqueFd socket;
    // Local: the lock file held while the listener lives, and the socket
    // file it made (so that Stop removes only its own).
    std::string lockPath;
    UniqueFd lock;
    dev_t device = 0;
    ino_t inode = 0;
    // Network: this process's claim of the endpoint (net_address.h).
    EndpointClaim claim;
    bool inherited = false;   // the service manager's socket: its file is not ours
  };

  // A client accepted and not yet welcomed; the accept loop's own.
  struct Handshaking {
    const Listening* at = nullptr;
    std::unique_ptr<TlsHandshake> tls;   // while its TLS handshake runs (tls:)
    std::unique_ptr<Channel> channel;    // once the runtime's hello can be read
    std::unique_ptr<FrameReader> reader;
    PeerCredentials credentials;         // a local client's
    conduit::PeerIdentity identity;
    PeerId peer;                         // who it is, for the bounds per peer
    PeerSlot slot;                       // its count among its peer's connections, from its admission on
    std::string name;                    // for reports
    Clock::time_point deadline;
    short events = 0;                    // what the loop waits for on its socket
    bool firstBytesSeen = false;         // tcp: whether it speaks TLS was checked
    bool dropped = false;                // gave way (its socket is closed): erased at the loop's next look
  };
  // A welcomed client's connection, until it is lost.
  struct Established {
    std::shared_ptr<SocketEnd> end;
    std::shared_ptr<SocketLink> link;
    PeerSlot slot;      // empty once the connection was made to give way
    std::string name;
  };
  enum class Accepted { kNone, kOne, kOutOfDescriptors };

  // `inherited`: the service manager's socket, for the first address.
  void Bind(UniqueFd inherited);
  void BindLocal(Listening& listening);
  void BindNetwork(Listening& listening);
  Accepted AcceptOne(const Listening& at, const SocketSettings& settings);
  // The same while the process has no descriptors left: with the reserve.
  Accepted AcceptWhenShort(const Listening& at, const SocketSettings& settings);
  // Who an accepted client is: empty when it is refused (told why and
  // reported) before anything is counted.
  std::optional<Handshaking> Identify(const Listening& at, UniqueFd socket, const sockaddr_storage& from,
                                      socklen_t fromLength, const SocketSettings& settings);
  // Counts a new client and takes it into the handshakes, or refuses it.
  void Admit(Handshaking client, const SocketSettings& settings);
  // Moves the client's handshakes on with what arrived; true when it is done
  // with (welcomed or dropped).
  bool Advance(Handshaking& client, const SocketSettings& settings);
  bool AdvanceTls(Handshaking& client, const SocketSettings& settings);
  void Establish(Handshaking& client, std::vector<std::string> modules, const SocketSettings& settings);
  // Out of descriptors, for a client of `newcomer` (`counted`: its own
  // connection is counted already): closes a connection of the peer with
  // the most when that peer gives way to it (see above). True when one went.
  bool GiveWay(const PeerId& newcomer, bool counted) EXCLUDES(mutex_);
  // The peer GiveWay would close a connection of for `newcomer` (`counted`:
  // the newcomer is among its peer's connections already), if any.
  struct GivingWay {
    std::string peer;          // the peer with the most connections
    unsigned has = 0;          // its connections
    unsigned newcomerHas = 0;  // the newcomer's peer's, without the newcomer
  };
  std::optional<GivingWay> WhoGivesWay(const PeerId& newcomer, bool counted) const;
  // Waits up to a moment until `count` descriptors are free (a connection
  // that gave way has closed), leaving them free; false when they are not.
  bool AwaitReserve(unsigned count);
  // A new client's peer is at its bound with clients of its own still in
  // their handshake (`refusal` says so): the oldest of them goes, told why,
  // so that half-done handshakes keep no newer client of the same peer out.
  // True when one went.
  bool ReplaceOwnHandshake(const Handshaking& newcomer, const std::string& refusal);
  // Makes room for one more client in its handshake (see above).
  void MakeRoom(const SocketSettings& settings);
  // Tells an accepted client that the process has no descriptors left.
  void RefuseForWantOfDescriptors(Handshaking& client);
  // Opens descriptors into the reserve up to `count`; false when the
  // process has none left to open.
  bool KeepReserve(unsigned count);
  std::string Where(const Listening& at) const;
  std::string PeerName(const PeerCredentials& peer, const Listening& at) const;
  void Unbind() noexcept;

  const std::shared_ptr<Server> server_;
  // Bound by Bind and never changed afterwards (the handshakes point into it).
  std::vector<Listening> listening_;
  std::vector<std::string> addresses_;
  UniqueFd wake_;
  // The accept loop's own.
  std::list<Handshaking> handshakes_;
  std::vector<UniqueFd> reserve_;
  PeerUsers users_;   // who tcp: clients on loopback are
  // The connections of each peer, from accept to close (thread-safe; the
  // slots of handshakes and connections count in it).
  const std::shared_ptr<PeerCounts> peers_ = std::make_shared<PeerCounts>();

  Mutex mutex_;
  CondVar loopEnded_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool serving_ GUARDED_BY(mutex_) = false;
  std::thread acceptThread_ GUARDED_BY(mutex_);
  std::list<Established> connections_ GUARDED_BY(mutex_);   // oldest first
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LISTENER_H
