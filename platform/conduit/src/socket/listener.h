// SocketListener: where a registered server accepts clients over a socket.
//
// Open binds the server's address: the socket (its permissions as
// socket/access.h says) beside a lock file that the listener holds while it
// lives, so a second server for the same address fails at once while a
// socket left behind by a dead server is replaced. With socket activation
// (SocketSettings::socketActivation) it takes the socket the service
// manager bound instead (socket/activation.h), and leaves its file alone. Each accepted
// client is checked (its user, from the kernel), then does its handshake on
// a short-lived thread of its own within the handshake time, so a client
// that says nothing holds up nobody. An accepted connection gets the
// registration's hooks (server_registry.h) and serving threads of its own.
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

#include <sys/types.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vemra::proglibs::conduit::detail {

class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  // ConnectError naming the component and the address when another server
  // holds the address, the directory is unsafe, or the socket cannot be made.
  static std::shared_ptr<SocketListener> Open(std::shared_ptr<Server> server, const SocketAddress& address);

  SocketListener(std::shared_ptr<Server> server, SocketAddress address);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  void Serve();
  void Start();
  // Stops accepting, removes the socket, closes every connection of the
  // listener (their waiting callers return) and waits for its threads.
  void Stop();

  const SocketAddress& Address() const { return address_; }

 private:
  struct Handshaking {
    std::thread thread;
    int fd = -1;   // while the handshake owns it (mutex_), so Stop can cut it short
    bool finished = false;
  };

  void Bind();
  void Adopt(UniqueFd listening);
  // True when accepting failed for want of resources (the loop pauses).
  bool AcceptOne();
  void Handshake(Handshaking& self, UniqueFd socket, PeerCredentials peer);
  bool Allowed(const PeerCredentials& peer) const;
  std::string PeerName(const PeerCredentials& peer) const;
  void Reap();

  const std::shared_ptr<Server> server_;
  const SocketAddress address_;
  const std::string lockPath_;
  UniqueFd lock_;
  UniqueFd listen_;
  UniqueFd wake_;
  bool inherited_ = false;   // listen_ came from the service manager
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;

  std::mutex mutex_;
  std::condition_variable loopEnded_;
  bool stopping_ = false;
  bool serving_ = false;
  std::thread acceptThread_;
  std::list<Handshaking> handshakes_;
  std::vector<std::shared_ptr<SocketEnd>> connections_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LISTENER_H
