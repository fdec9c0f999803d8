// SocketListener: where a registered server accepts clients over a socket.
//
// Open binds the server's address: the socket (its permissions as
// socket/access.h says) beside a lock file that the listener holds while it
// lives, so a second server for the same address fails at once while a
// socket left behind by a dead server is replaced. With socket activation
// (SocketSettings::socketActivation) it takes the socket the service
// manager bound instead (socket/activation.h), and leaves its file alone.
//
// One thread (the accept loop) does all the work before a client has a
// connection of its own: it accepts, checks the client's user (from the
// kernel) and its count of connections, and reads every client's handshake
// at once, without waiting on any of them. A client that says nothing, or
// half a hello, holds nothing but its socket, for at most the handshake
// time. The number of clients in their handshake is bounded; when a new one
// comes while that many are, the oldest of the user who has the most goes,
// so that nobody can keep others out, also not clients of their own user.
// The listener keeps a few file descriptors in reserve: when the process
// has run out, it still accepts a client to tell it why it is refused.
// A welcomed client gets the registration's hooks (server_registry.h) and
// serving threads of its own.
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
#include "socket/plain_channel.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/settings.h>

#include <sys/types.h>

#include <list>
#include <map>
#include <memory>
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

  void Serve() EXCLUDES(mutex_);
  void Start() EXCLUDES(mutex_);
  // Stops accepting, removes the socket, closes every connection of the
  // listener (their waiting callers return) and waits for its threads.
  void Stop() EXCLUDES(mutex_);

  const SocketAddress& Address() const { return address_; }

 private:
  // A client accepted and not yet welcomed; the accept loop's own.
  struct Handshaking {
    std::unique_ptr<PlainChannel> channel;
    std::unique_ptr<FrameReader> reader;
    PeerCredentials peer;
    std::string name;
    Clock::time_point deadline;
  };
  enum class Accepted { kNone, kOne, kOutOfDescriptors };

  void Bind();
  void Adopt(UniqueFd listening);
  Accepted AcceptOne(const SocketSettings& settings);
  // Reads what the client sent; true when it is done with (welcomed or dropped).
  bool Advance(Handshaking& client, const SocketSettings& settings);
  void Establish(Handshaking& client, std::vector<std::string> modules, const SocketSettings& settings);
  // Makes room for one more client in its handshake (see above).
  void MakeRoom(const SocketSettings& settings);
  // Accepts one client while the process has no descriptors left, with the
  // reserve, to tell it so.
  void RefuseForWantOfDescriptors();
  void KeepReserve(unsigned count);
  bool Allowed(const PeerCredentials& peer) const;
  std::string PeerName(const PeerCredentials& peer) const;

  const std::shared_ptr<Server> server_;
  const SocketAddress address_;
  const std::string lockPath_;
  UniqueFd lock_;
  UniqueFd listen_;
  UniqueFd wake_;
  bool inherited_ = false;   // listen_ came from the service manager
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  // The accept loop's own.
  std::list<Handshaking> handshakes_;
  std::vector<UniqueFd> reserve_;

  Mutex mutex_;
  CondVar loopEnded_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool serving_ GUARDED_BY(mutex_) = false;
  std::thread acceptThread_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<SocketEnd>> connections_ GUARDED_BY(mutex_);
  std::map<uid_t, unsigned> connectionsOf_ GUARDED_BY(mutex_);   // by peer user
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_LISTENER_H
