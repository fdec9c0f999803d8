/// @file
/// Who is at the other end of a connection, and learning at once that it went.
///
/// A server that holds objects of its clients (callback proxies, queued work)
/// must let go of them as soon as a client is gone, not when a call back to it
/// happens to fail: WatchLoss runs a function of the server's the moment the
/// connection behind a proxy is lost, whatever the cause (the peer closed or
/// was killed, the network failed, Close() was called).
///
///   auto proxy = std::dynamic_pointer_cast<PrintDeviceClientProxy>(client);
///   watches_[id] = conduit::WatchLoss(proxy->GetConnectionHandler(), [this, id] { DropClient(id); });
///
/// The function runs once, on a runtime thread (the one that saw the loss),
/// after the connection's tables were emptied, and never while a lock of the
/// runtime is held: it may call the runtime freely (also make calls on other
/// connections). It runs at once on the calling thread when the connection is
/// already lost. It must not wait for a call on the lost connection itself.
#ifndef VEMRA_PROGLIBS_CONDUIT_PEER_H
#define VEMRA_PROGLIBS_CONDUIT_PEER_H

#include <vemra/proglibs/conduit/connection.h>
#include <vemra/proglibs/conduit/export.h>

#include <functional>
#include <memory>
#include <string>

namespace vemra::proglibs::conduit {

/// Who is at the other end of a connection, as far as the transport knows.
struct PeerIdentity {
  /// "in-process", "local" (a local socket), "tcp" or "tls"; empty when the
  /// connection is not one of the runtime's own (a decorating handler).
  std::string transport;
  long pid = -1;            ///< The peer's process, where the kernel says (local sockets, in process).
  long uid = -1;            ///< Its user id (local sockets, in process).
  long gid = -1;            ///< Its group id (local sockets, in process).
  std::string user;         ///< The user's name, when the system knows one.
  std::string address;      ///< The peer's network address (tcp, tls).
  std::string certificate;  ///< The subject of the peer's certificate (tls).
  std::string fingerprint;  ///< The SHA-256 fingerprint of that certificate, in hex (tls).

  /// One line for logs: "pid 4242, user alice (1000)", "198.51.100.7:40312, CN=rip-1".
  CONDUIT_API std::string Describe() const;
};

/// The identity of the peer of `connection`.
CONDUIT_API PeerIdentity IdentityOf(const std::shared_ptr<ConnectionHandler>& connection);

/// A registration made by WatchLoss. Destroying it (or Cancel) withdraws it,
/// waiting for the function if it is running (see Cancel). Move-only; not
/// to be shared between threads without a lock of the user's.
class CONDUIT_API LossWatch {
 public:
  LossWatch() = default;
  /// Takes over `other`'s registration; `other` is left empty.
  LossWatch(LossWatch&& other) noexcept;
  /// Withdraws this watch's registration, then takes over `other`'s.
  LossWatch& operator=(LossWatch&& other) noexcept;
  LossWatch(const LossWatch&) = delete;
  LossWatch& operator=(const LossWatch&) = delete;
  ~LossWatch();

  /// Withdraws the registration: once Cancel returns, the function does not
  /// start any more, and if it was running on another thread it has
  /// finished. (Called from inside the function itself, it returns at once.)
  /// So Cancel waits for a running function: never call it (nor destroy or
  /// assign to the watch) while holding a lock that the function takes, or
  /// both threads wait for each other for good. Move the watch out under
  /// the lock and let it go after releasing the lock instead.
  void Cancel();
  /// Whether the watch is registered (false for an empty one, and after Cancel).
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend CONDUIT_API LossWatch WatchLoss(const std::shared_ptr<ConnectionHandler>&, std::function<void()>);
  explicit LossWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Runs `onLost` once when `connection` is lost (see above). Returns an empty
/// watch, and never runs `onLost`, for a connection that is not one of the
/// runtime's own (a decorating handler) or an empty pointer.
[[nodiscard]] CONDUIT_API LossWatch WatchLoss(const std::shared_ptr<ConnectionHandler>& connection,
                                              std::function<void()> onLost);

}  // namespace vemra::proglibs::conduit

#endif  // VEMRA_PROGLIBS_CONDUIT_PEER_H
