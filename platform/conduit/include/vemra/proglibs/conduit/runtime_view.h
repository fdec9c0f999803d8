// The runtime's view of itself: every live connection of the process, who
// is at its other end, the objects it carries, the calls waiting on it, and
// how the requests it served went, for consoles, health checks and tools.
//
//   for (const conduit::ConnectionView& c : conduit::TakeSnapshot().connections) {
//     std::cout << c.serial << " " << c.peer.Describe() << ": " << c.callsInFlight.size() << " calls\n";
//   }
//
// Always on, and cheap enough to stay so: a served request costs two clock
// reads and a few relaxed atomic additions into a fixed histogram of its
// (module, method), found without a lock; a call over a socket is listed
// under a short lock of its connection while it waits. Taking a snapshot
// costs more (it visits every connection under the table lock of each, one at
// a time), so a console takes one a second or so, not one per call.
//
// The runtime knows methods only by number: the module byte of a request
// and the four bytes after it, which the components on the runtime use as
// their method id. A component's tools give them names.
//
// A snapshot is a copy: it holds no connection and no object, and it is
// consistent per connection (its tables are copied under their lock), not
// across connections. Any thread; no runtime lock is held while the caller
// uses the result.
#ifndef VEMRA_PROGLIBS_CONDUIT_RUNTIME_VIEW_H
#define VEMRA_PROGLIBS_CONDUIT_RUNTIME_VIEW_H

#include <vemra/proglibs/conduit/connection.h>
#include <vemra/proglibs/conduit/export.h>
#include <vemra/proglibs/conduit/peer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vemra::proglibs::conduit {

/// One object on a connection.
struct ObjectView {
  int id = 0;                 ///< Its id on the connection (0: the server's root object).
  std::string interfaceName;  ///< For an exported object, the name its stub was made under; for an
                              ///< imported one, the proxy's class as the compiler names it.
  int references = 0;         ///< Exported: the references the peer holds. Imported: the references
                              ///< the proxy stands for (given back in one release when it dies).
};

/// A call that this end made and that still waits for its reply.
struct CallView {
  int objectId = 0;           ///< The target on the peer.
  int module = -1;            ///< The request's module byte (-1: the request was too short).
  std::int32_t method = 0;    ///< The four bytes after it, as the component's method id.
  std::uint64_t chain = 0;    ///< The call chain it belongs to (nested callbacks share it).
  std::chrono::microseconds age{0};   ///< How long it has waited.
};

/// How the requests of one (module, method) that a connection end served went.
struct MethodStats {
  int module = -1;            ///< -1 with method -1: everything past the table's size.
  std::int32_t method = 0;    ///< The four bytes after the module byte, as the component's method id.
  std::uint64_t calls = 0;    ///< Requests served.
  std::uint64_t errors = 0;   ///< Of those, answered with an error reply.
  /// The median serving time (from the request taken up to its reply made),
  /// from a histogram with one bucket per power of two of nanoseconds, so
  /// each percentile is within a factor of two of the truth (interpolated
  /// in its bucket); zero when there were no calls.
  std::chrono::nanoseconds p50{0};
  std::chrono::nanoseconds p90{0};   ///< The 90th percentile of the serving times, as p50.
  std::chrono::nanoseconds p99{0};   ///< The 99th percentile of the serving times, as p50.
  std::chrono::nanoseconds max{0};   ///< The longest serving time, exact.
  std::chrono::nanoseconds total{0};   ///< The sum of all serving times.
  /// The serving times' histogram: buckets[b] counts the requests that
  /// took from 2^b up to 2^(b+1) nanoseconds (the last bucket: from 2^b up),
  /// for exporting it as it is, e.g. to a monitoring system.
  std::vector<std::uint64_t> buckets;
};

/// How often one thread of a connection end handed something to another of
/// its threads since the end was made: what a call between two threads
/// that both stay awake avoids, and what costs a wake-up when the other one
/// sleeps. Connections over sockets count them; others report zeros.
struct HandOverCounts {
  std::uint64_t leads = 0;      ///< The reading of the connection passed to another thread.
  std::uint64_t replies = 0;    ///< Replies read by one thread for another thread's call.
  std::uint64_t requests = 0;   ///< Requests read by one thread and served by another.
};

/// One connection end of this process.
struct ConnectionView {
  std::uint64_t serial = 0;   ///< Unique in the process, from 1, in the order the ends were made.
  bool server = false;        ///< This end is the server's.
  bool connected = false;     ///< Not lost yet.
  PeerIdentity peer;          ///< Who is at the other end (peer.h).
  std::chrono::milliseconds age{0};   ///< Since the end was made.
  std::vector<ObjectView> exported;   ///< This end's objects that the peer can call, by id.
  std::vector<ObjectView> imported;   ///< The peer's objects this end holds proxies for, by id.
  std::vector<CallView> callsInFlight;   ///< Oldest first. Only calls over sockets are listed.
  std::vector<MethodStats> served;    ///< The requests this end served, by (module, method).
  HandOverCounts handOvers;           ///< Work its threads handed each other.
};

/// Every live connection end of the process, as TakeSnapshot found them.
struct Snapshot {
  std::chrono::system_clock::time_point taken;   ///< When it was taken.
  std::vector<ConnectionView> connections;   ///< By serial.
  /// Per (module, method), everything served by this process since it
  /// started: the live ends' figures and those of the ends that are gone.
  std::vector<MethodStats> servedInAll;
};

/// Every live connection end of the process.
CONDUIT_API Snapshot TakeSnapshot();

/// The view of one connection end; serial 0 for a connection that is not
/// one of the runtime's own (a decorating handler) or an empty pointer.
CONDUIT_API ConnectionView ViewOf(const std::shared_ptr<ConnectionHandler>& connection);

/// The serial of a connection end (as in ConnectionView), 0 as above. Cheap.
CONDUIT_API std::uint64_t SerialOf(const std::shared_ptr<ConnectionHandler>& connection);

/// The id under which `object` (the address the component made its stub
/// for) is exported on `connection` as `interfaceName`; 0 when it is not
/// (yet) exported there. Lets a server name its objects in its log as the
/// peer and the capture tools see them.
CONDUIT_API int ExportedId(const std::shared_ptr<ConnectionHandler>& connection, const void* object,
                           const std::string& interfaceName);

/// The connection whose request the calling thread is serving now (the
/// innermost, when a callback is served during a call); empty on a thread
/// that serves none. Lets an object shared by all connections (a server's
/// root object) tell which client called it. Cheap.
CONDUIT_API std::shared_ptr<ConnectionHandler> ServingConnection();

/// How many clients the process's listeners refused or dropped before
/// serving them, by reason ("no-descriptors", "user-not-allowed",
/// "handshake-timeout", ...), every reason listed, since the process started.
/// Cheap; any thread.
CONDUIT_API std::vector<std::pair<std::string, std::uint64_t>> RefusalCounts();

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_RUNTIME_VIEW_H
