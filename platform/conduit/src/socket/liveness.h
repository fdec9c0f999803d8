// Liveness of network connections: a peer that disappears without closing
// (its host switched off, a cable pulled, the network cut in two) is noticed
// within a bound, SocketSettings::liveness.
//
// TCP says nothing when the other host just stops answering: a reader waits
// for ever, and a writer fails only once the kernel gives up retransmitting,
// many minutes later (keepalive, when on at all, takes hours by default). So
// the runtime watches its network connections itself. One thread for the
// whole process wakes once per look interval (a fifth of the bound) and,
// for each watched connection, compares the number of bytes it has received
// (SocketLink::BytesReceived) with the number at the last look:
//   - changed: the peer was heard from; nothing is sent. While calls flow
//     that is always so, so heartbeats cost nothing then; and a peer that
//     sends one large frame over a slow link is heard from all the while;
//   - unchanged: the connection queues a ping (its own threads write it:
//     this thread never writes), which the peer answers with a pong from
//     its reading thread (socket/link.h);
//   - unchanged at four looks in a row: nothing came for at least four
//     fifths of the bound although pings went out; the connection is shut
//     down as lost, and the report says how long the peer was silent.
//     Every caller waiting on it returns through the lost-connection path,
//     the serving side drops the peer's objects and the loss hooks
//     (peer-gone notices) run.
// A peer that goes is therefore noticed at most one bound after the last
// frame that came from it, and an honest peer has at least three fifths of
// the bound to answer a ping.
//
// Local-socket connections are never watched (the kernel tells at once when
// a local peer goes), and watching costs a watched connection nothing per
// call: the connection's only part is one relaxed store per read from the socket.
//
// Internal to the runtime; thread-safe.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LIVENESS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LIVENESS_H

#include <chrono>
#include <cstdint>
#include <memory>

namespace vemra::proglibs::conduit::detail {

class SocketLink;

// How often the watch looks at a connection with bound `liveness`, and how
// many looks without a frame make it lost.
constexpr int kLivenessLooks = 5;
constexpr int kSilentLooksUntilLost = 4;
std::chrono::milliseconds LivenessLookInterval(std::chrono::milliseconds liveness);

// Watches `link` with its LinkOptions::liveness (nothing when that is zero)
// until it is lost or destroyed. Holds the link weakly: watching keeps no
// connection alive. Starts the watch's thread on first use; when no thread
// can be started, the connection is not watched and that is reported.
void WatchLiveness(const std::shared_ptr<SocketLink>& link);

// The number of connections watched now, for tests.
std::size_t WatchedConnections();

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LIVENESS_H
