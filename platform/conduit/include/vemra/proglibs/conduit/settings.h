/// @file
/// Settings of the socket transport.
///
/// Addresses. A server listens, and its clients look for it, at one address
/// per component, in one of three forms:
///   unix:/absolute/path/of/the/socket   a local socket
///   tls:HOST:PORT                       TCP with TLS (see TlsSettings below)
///   tcp:HOST:PORT                       plain TCP, for loopback addresses only
///                                       unless allowUnencryptedNetwork is set
/// HOST is a host name, an IPv4 address or an IPv6 address in brackets
/// ("tls:[2001:db8::7]:7300"); PORT is 0 to 65535, where 0 (for a server)
/// takes any free port. Which address, in order:
///   1. the address text given to ConnectImpl (not empty);
///   2. the one set here with SetAddress(component, address);
///   3. the environment variable CONDUIT_ADDRESS_<COMPONENT> (the component
///      name in capitals, characters other than letters and digits as "_"),
///      e.g. CONDUIT_ADDRESS_KORVEL=unix:/run/printing/korvel.socket;
///   4. the default: "<component>.socket" in a directory only the current user
///      can enter, $XDG_RUNTIME_DIR/conduit when XDG_RUNTIME_DIR names one,
///      else /tmp/conduit-UID. The runtime makes that directory (mode 0700)
///      and refuses one that is owned by another user or open to others.
///
/// A server may listen at several addresses at once, say a local socket for
/// the clients on its own machine and a tls: address for those on others. It
/// listens at, in order:
///   1. the addresses set with SetListenAddresses(component, {...});
///   2. those of the environment variable CONDUIT_LISTEN_<COMPONENT>,
///      separated by spaces, e.g.
///      CONDUIT_LISTEN_KORVEL="unix:/run/printing/korvel.socket tls:0.0.0.0:7300";
///   3. the one address of the order above.
/// ListeningAddresses (connector.h) tells where a registered server listens,
/// with the port it got where it asked for port 0.
///
/// The other settings are read when a connection is made (frame limit,
/// threads, handshake time) or accepted (peer users); changing them does not
/// affect connections that already exist.
///
/// Every function here is thread-safe and may be called at any time.
#ifndef VEMRA_PROGLIBS_CONDUIT_SETTINGS_H
#define VEMRA_PROGLIBS_CONDUIT_SETTINGS_H

#include <vemra/proglibs/conduit/export.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit {

/// Names the address of `component` for servers and clients of this process;
/// an empty `address` removes the setting. ConnectError when `address` is none
/// of the forms above (a path that does not fit a socket address, a malformed
/// host, a port outside 0..65535); the setting is then unchanged. Host names
/// are not resolved here.
CONDUIT_API void SetAddress(const std::string& component, const std::string& address);

/// Names the addresses a server of `component` in this process listens at
/// (see above); an empty list removes the setting. ConnectError, with the
/// setting unchanged, when an address is none of the forms above or appears
/// twice.
CONDUIT_API void SetListenAddresses(const std::string& component, const std::vector<std::string>& addresses);

/// The address a server of `component` would listen at, or a client would
/// connect to, given `address` as ConnectImpl's text (see the order above).
/// Makes no directory and touches no file. ConnectError as for SetAddress,
/// also for a component name that cannot name a socket file.
CONDUIT_API std::string ResolveAddress(const std::string& component, const std::string& address = {});

/// The settings of the socket transport, process-wide.
struct SocketSettings {
  /// The largest message a connection accepts from its peer (and sends). A
  /// peer that announces a larger frame is disconnected. At least 4 KiB, at
  /// most 4 GiB - 1; values outside are brought to the nearest bound.
  std::size_t frameLimit = std::size_t{64} << 20;
  /// How many requests one connection serves at the same time on runtime
  /// threads; more get an error reply ("busy"). At least 1.
  unsigned servingThreads = 64;
  /// How long either side waits for the other's part of the handshake.
  std::chrono::milliseconds handshakeTimeout{5000};
  /// How long an idle runtime thread waits for work before it ends. The
  /// threads that serve connections are the process's: one comes to a
  /// connection when it has something to do and goes back to wait when it
  /// is done, so an idle connection has none. One thread always waits while
  /// any connection is open; those beyond it end after this time, shortly
  /// after a connection is lost, and all of them within about a second after
  /// the last connection closed.
  std::chrono::milliseconds idleThreadTimeout{30000};
  /// How long a runtime thread with nothing to do stays awake before it
  /// sleeps: a caller waiting while another thread reads the connection, and
  /// up to four idle serving threads per connection, which meanwhile watch
  /// the socket themselves. Work handed to a thread that is awake needs no
  /// wake-up, which on many machines costs more than a whole call; the price
  /// is processor time spent waiting on busy connections. At most half the
  /// machine's processors are spent so in a process at any time. Zero: such
  /// threads sleep at once. At most 10 ms.
  std::chrono::microseconds spinTime{100};
  /// How long a call may wait for its reply before it fails with
  /// DeadlineError (deadline.h); zero: as long as it takes. A CallDeadline
  /// scope overrides it for the calls of one thread.
  std::chrono::milliseconds callDeadline{0};

  // Bounds for peers that misbehave. Every default is far from what honest
  // peers need (32 client processes of 4 threads each never meet one), and
  // each bound says what happens to a peer that meets it.

  /// Once the first byte of a frame has arrived, the rest must arrive within
  /// this time; a peer that stops in the middle of a frame is disconnected.
  /// At least 1 ms.
  std::chrono::milliseconds frameTimeout{30000};
  /// A connection whose peer takes no byte of what is sent to it for this
  /// long is disconnected (its writer stops waiting). At least 1 ms.
  std::chrono::milliseconds writeTimeout{15000};
  /// Network connections (tcp:, tls:) only: a peer that disappears without
  /// closing (its host switched off, a cable pulled, the network cut) is
  /// noticed within this time, and the connection is then lost as if the
  /// peer had closed it: waiting callers return, a server drops what the
  /// peer held, and the loss hooks run. After a fifth of it with nothing
  /// received a connection sends a small ping, which the peer answers; one
  /// that hears nothing at all for four fifths of it takes the peer as gone.
  /// While calls flow nothing extra is sent. Zero turns the watch off (then
  /// only writeTimeout and callDeadline notice such a peer); otherwise at
  /// least 50 ms. Local sockets need none: the kernel tells when a local
  /// peer goes.
  std::chrono::milliseconds liveness{10000};
  /// Bytes of replies that may wait for one peer to read them. Past this, a
  /// serving thread's next reply waits for the peer to read; and once the
  /// peer has also taken nothing for a moment (a quarter of writeTimeout, at
  /// most 250 ms), the connection stops reading its requests until it has
  /// read enough, or is disconnected when it still takes nothing after
  /// writeTimeout. Peers that go on reading are never stopped, so two peers
  /// busy writing to each other do not wait for each other. At least 64 KiB.
  std::size_t replyBacklog = std::size_t{4} << 20;
  /// Requests in service at once in the whole process (over every connection
  /// of every server), and the bytes they hold. Past either bound, a request
  /// gets an error reply ("busy") as past servingThreads, unless its
  /// connection has had less than its fair share (the budget divided among
  /// the connections that hold requests, at least four): peers that hold
  /// many requests cannot keep the others out.
  unsigned processServingThreads = 256;
  /// The bytes the requests in service in the whole process may hold (see processServingThreads).
  std::size_t processRequestBytes = std::size_t{1} << 30;
  /// Connections a server keeps at once with the processes of one user (a
  /// local socket's clients, and tcp: clients on loopback, whose user the
  /// kernel tells as well), or over the network with one peer (one client
  /// certificate, by its SHA-256 fingerprint; for clients without one, one
  /// host: an IPv4 address, or an IPv6 /64); more are refused. A client
  /// counts from the moment it is accepted, so handshakes under way count
  /// too (a TLS client by its host until its certificate is known). At
  /// least 1.
  unsigned connectionsPerPeer = 64;
  /// Connections a server keeps at once with all the network peers that are
  /// known by their address alone, together: tcp: clients from beyond
  /// loopback (see allowUnencryptedNetwork) and tls: clients without a
  /// certificate (see TlsSettings::requireClientCertificate); more are
  /// refused. Each of them is also one host under connectionsPerPeer; this
  /// bound keeps many source addresses, each below that one, from taking
  /// the descriptors (one per connection) that local users and peers with
  /// certificates need. The
  /// default, four hosts' worth at the default connectionsPerPeer, is far
  /// above what a few such hosts need, and at most 768 descriptors: it
  /// leaves room under the usual soft limit of 1,024, and little of the
  /// hard limit a server raises its soft limit to. Neither kind of peer
  /// exists unless a setting lets it in. At least 1.
  unsigned plainNetworkConnections = 256;
  /// Clients a server handles in their handshake at once (over the network:
  /// the TLS handshake and the runtime's). When a new one comes while that
  /// many are, the oldest of the peer with the most goes (the peer as
  /// connectionsPerPeer counts it), so that nobody can hold the handshake
  /// for others. At least 1.
  unsigned handshakes = 64;
  /// File descriptors a server keeps in reserve for when the process runs
  /// out of them. The peer holding the most connections then gives way:
  /// when a new client's peer (counting the new client) would still hold
  /// fewer connections than that peer, one of that peer's connections is
  /// closed with a report that says why, and the reserve carries the new
  /// client meanwhile; otherwise the client is accepted only to be told why
  /// it is refused. So a user or host with few connections still gets in
  /// while others hold everything else.
  unsigned descriptorReserve = 4;
  /// Reports about misbehaving peers (warnings of component CONDUIT): at
  /// most `reportBurst` of one kind per `reportInterval`, then one line that
  /// says how many more there were.
  unsigned reportBurst = 5;
  /// The period of reportBurst.
  std::chrono::milliseconds reportInterval{10000};

  /// Users whose servers a client accepts at an address it is given, besides
  /// its own user and root: a client checks who runs the server before it
  /// sends anything (ConnectError otherwise). The default address is safe
  /// by its directory (see above); explicit ones are checked.
  std::vector<unsigned> allowedServerUsers;

  /// Users, besides the server's own, whose processes a server accepts
  /// (uids), and groups whose members it accepts (gids: a peer's primary
  /// group, or a supplementary group of its user in the group database).
  /// The server's socket file is given permissions that let exactly these in
  /// (0600 with a POSIX access list for the users and groups; 0660 owned by
  /// the group when one group alone is named; 0666 only for allowAnyPeerUser);
  /// its directory must let them in too. Read when a server registers
  /// (permissions) and when a client is accepted (the check). A tcp: client
  /// on loopback is checked by the same rule, as the user the kernel says
  /// its socket belongs to (its group: that user's primary group in the
  /// user database), and refused when the kernel does not say.
  std::vector<unsigned> allowedPeerUsers;
  /// Groups whose members a server accepts (see allowedPeerUsers).
  std::vector<unsigned> allowedPeerGroups;
  /// Every user may connect; the socket is made 0666.
  bool allowAnyPeerUser = false;
  /// A server registered while this is set takes the listening socket that
  /// the service manager handed to the process (LISTEN_PID, LISTEN_FDS,
  /// LISTEN_FDNAMES: the one named after the component, or the only one)
  /// instead of binding its local address (it still binds the network ones
  /// among its listening addresses), and leaves that socket's file and
  /// permissions as the manager made them. The runtime reads the variables
  /// when it is loaded, before the program's main, and removes them from the
  /// environment then (so that no thread reads the environment while it
  /// changes, and children see none of them). ConnectError at registration
  /// when the process inherited no fitting listening local stream socket.
  bool socketActivation = false;
  /// Lets plain tcp: addresses reach beyond loopback: a client may connect,
  /// and a server listen and accept, at addresses that are not loopback
  /// addresses. Off by default, because such a connection carries job data
  /// across the network unencrypted and unauthenticated; with it off, such a
  /// connection or listening address is refused with a message saying so.
  /// tls: addresses do not need it.
  bool allowUnencryptedNetwork = false;
};

/// The settings in force for connections made or accepted from now on.
CONDUIT_API SocketSettings GetSocketSettings();
/// Replaces the settings; values out of range are brought to the nearest bound.
CONDUIT_API void SetSocketSettings(const SocketSettings& settings);

/// A version of the TLS protocol.
enum class TlsVersion {
  k1_2,   ///< TLS 1.2
  k1_3,   ///< TLS 1.3
};

/// The certificates and rules of tls: connections, the same for both roles:
/// a server presents its certificate and checks its clients', a client
/// presents its own (when it has one) and checks the server's.
///
/// Files are PEM. The three file settings fall back to the environment when
/// empty: CONDUIT_TLS_CERT, CONDUIT_TLS_KEY and CONDUIT_TLS_CA; a setting made
/// here wins over the variable. Files are read when a connection or a server
/// needs them, and read again when they change, so certificates can be
/// renewed without a restart.
///
/// A client verifies the server's chain against the trust anchors and checks
/// that the certificate is for the host name or IP address it connected to. A
/// server asks every client for a certificate and verifies it against the
/// same trust anchors. On top of that, either side may accept only listed
/// peers: when allowedPeerNames or allowedFingerprints is not empty, the
/// peer's certificate must carry one of the names (as its subject's common
/// name or a DNS name of its subject alternative names) or have one of the
/// fingerprints. Nothing here ever appears in a message but file names,
/// certificate subjects and fingerprints.
struct TlsSettings {
  /// This side's certificate, followed by the intermediate certificates up to
  /// (not including) the trust anchor. Required for a server.
  std::string certificateFile;
  /// Its private key (unencrypted PEM; keep the file mode 0600).
  std::string privateKeyFile;
  /// The certificates of the CAs whose certificates the peer's must chain up
  /// to: one PEM file of one or more certificates, or a directory of them as
  /// `openssl rehash` leaves it. Required for a client, and for a server that
  /// requires client certificates: nothing is ever accepted unverified.
  std::string trustAnchors;
  /// Peers allowed beyond the trust anchors' check: names (exact, case does
  /// not matter) and SHA-256 fingerprints of the whole certificate in hex,
  /// with or without colons, in either case.
  std::vector<std::string> allowedPeerNames;
  /// SHA-256 fingerprints of allowed peers' certificates (see allowedPeerNames).
  std::vector<std::string> allowedFingerprints;
  /// A server turns away clients without a certificate. Turn it off only when
  /// something else authenticates the clients.
  bool requireClientCertificate = true;
  /// The lowest protocol version either side accepts.
  TlsVersion lowestVersion = TlsVersion::k1_3;
};

/// The TLS settings in force for connections made or accepted from now on.
CONDUIT_API TlsSettings GetTlsSettings();
/// ConnectError when a fingerprint is not 64 hexadecimal digits (with or
/// without colons between pairs); the settings are then unchanged.
CONDUIT_API void SetTlsSettings(const TlsSettings& settings);

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_SETTINGS_H
