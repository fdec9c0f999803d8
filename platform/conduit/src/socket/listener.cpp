#include "socket/listener.h"

#include "socket/access.h"
#include "socket/activation.h"
#include "socket/handshake.h"
#include "socket/link.h"
#include "socket/plain_channel.h"
#include "socket/watch.h"
#include "socket/report.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vemra::proglibs::conduit::detail {
namespace {

// At most this many clients are accepted in one turn of the loop, so that
// handshakes under way are read between them.
constexpr int kMostAcceptedAtOnce = 8;
// How long a refusal or a welcome may take to leave (a fresh socket has
// room for it: this bounds only a peer that does not read at all).
constexpr std::chrono::milliseconds kAnswerTime{100};

std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_un SocketTarget(const std::string& path) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
  return target;
}


// Is a server listening at `path`? (Only asked when no lock says so.)
bool Answers(const std::string& path) {
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  const sockaddr_un target = SocketTarget(path);
  return connect(probe.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

// Tells a client why it is refused, as far as it reads within `time`.
void Refuse(Channel& channel, const std::string& reason, std::chrono::milliseconds time) {
  const std::string refusal = EncodeRefusal(reason);
  FrameHeader header;
  header.kind = FrameKind::kRefusal;
  std::string ignored;
  WriteFrameBy(channel, header, refusal.data(), refusal.size(), Clock::now() + time, ignored);
}

}  // namespace

SocketListener::SocketListener(std::shared_ptr<Server> server, SocketAddress address)
    : server_(std::move(server)), address_(std::move(address)), lockPath_(address_.path + ".lock") {}

std::shared_ptr<SocketListener> SocketListener::Open(std::shared_ptr<Server> server, const SocketAddress& address) {
  if (GetSocketSettings().socketActivation) {
    // The service manager bound the socket (socket/activation.h); its
    // address is where that socket lies.
    ActivatedSocket inherited = TakeActivatedSocket(server->component);
    server->address = inherited.address.text;
    auto listener = std::make_shared<SocketListener>(std::move(server), inherited.address);
    listener->Adopt(std::move(inherited.fd));
    return listener;
  }
  auto listener = std::make_shared<SocketListener>(std::move(server), address);
  listener->Bind();
  return listener;
}

void SocketListener::Adopt(UniqueFd listening) {
  KeepReserve(GetSocketSettings().descriptorReserve);
  inherited_ = true;
  listen_ = std::move(listening);
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    throw ConnectError("cannot register a server for component " + server_->component + " at " + address_.text +
                       ": " + Failure("event descriptor"));
  }
}

void SocketListener::Bind() {
  KeepReserve(GetSocketSettings().descriptorReserve);
  const std::string& component = server_->component;
  const std::string where = "component " + component + " at " + address_.text;
  if (address_.isDefault) PreparePrivateDirectory(component, address_, true);

  // The lock says whether a server lives here; a socket file cannot.
  for (int attempt = 0;; ++attempt) {
    lock_.Reset(open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) throw ConnectError("cannot register a server for " + where + ": " + Failure("lock file"));
    if (flock(lock_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        throw ConnectError("a server for component " + component + " is already registered at " + address_.text);
      }
      throw ConnectError("cannot register a server for " + where + ": " + Failure("locking"));
    }
    // A server that was stopping may have removed the file we locked.
    struct stat locked {}, named {};
    if (fstat(lock_.Get(), &locked) == 0 && stat(lockPath_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      break;
    }
    if (attempt == 3) throw ConnectError("cannot register a server for " + where + ": its lock file keeps changing");
  }

  struct stat existing {};
  if (lstat(address_.path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw ConnectError("cannot register a server for " + where + ": the path is taken by a file that is not a socket");
    }
    if (Answers(address_.path)) {
      throw ConnectError("a server for component " + component + " is already registered at " + address_.text);
    }
    unlink(address_.path.c_str());   // left behind by a server that died
  }

  listen_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_) throw ConnectError("cannot register a server for " + where + ": " + Failure("socket"));
  const sockaddr_un target = SocketTarget(address_.path);
  if (bind(listen_.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw ConnectError("cannot register a server for " + where + ": " + Failure("bind"));
  }
  // Nobody can connect before listen(), so the permissions are right before
  // anyone can (socket/access.h).
  try {
    RestrictSocketFile(address_.path, GetSocketSettings(), where);
  } catch (const ConnectError&) {
    unlink(address_.path.c_str());
    throw;
  }
  struct stat bound {};
  if (stat(address_.path.c_str(), &bound) != 0 || listen(listen_.Get(), SOMAXCONN) != 0) {
    const std::string failure = Failure("listen");
    unlink(address_.path.c_str());
    throw ConnectError("cannot register a server for " + where + ": " + failure);
  }
  socketDevice_ = bound.st_dev;
  socketInode_ = bound.st_ino;
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    const std::string failure = Failure("event descriptor");
    unlink(address_.path.c_str());
    throw ConnectError("cannot register a server for " + where + ": " + failure);
  }
}

SocketListener::~SocketListener() { Stop(); }

void SocketListener::Start() {
  MutexLock lock(mutex_);
  if (stopping_ || acceptThread_.joinable()) return;
  acceptThread_ = std::thread([self = shared_from_this()] { self->Serve(); });
}

void SocketListener::Serve() {
  {
    MutexLock lock(mutex_);
    if (stopping_ || serving_) return;
    serving_ = true;
  }
  std::vector<pollfd> waits;
  Clock::time_point resume{};   // after running out of descriptors, the listening socket rests a while
  for (;;) {
    const SocketSettings settings = GetSocketSettings();
    const auto now = Clock::now();
    const bool listening = now >= resume;
    waits.clear();
    waits.push_back({wake_.Get(), POLLIN, 0});
    waits.push_back({listening ? listen_.Get() : -1, POLLIN, 0});
    Clock::time_point next = listening ? Clock::time_point::max() : resume;
    for (const Handshaking& client : handshakes_) {
      waits.push_back({client.channel->Descriptor(), POLLIN, 0});
      next = std::min(next, client.deadline);
    }
    const int timeout = next == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::max<long long>(
                                  0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    const int ready = poll(waits.data(), waits.size(), timeout);
    {
      MutexLock lock(mutex_);
      if (stopping_) break;
    }
    if (ready < 0 && errno != EINTR) continue;
    // The handshakes under way first: a flood of new clients holds up none of them.
    const auto later = Clock::now();
    std::size_t index = 2;
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++index) {
      bool done = false;
      if (waits[index].revents != 0) {
        done = Advance(*it, settings);
      } else if (later >= it->deadline) {
        ReportPeerFault(it->name, "dropped: no handshake within " +
                                      std::to_string(settings.handshakeTimeout.count()) + " ms");
        done = true;
      }
      it = done ? handshakes_.erase(it) : std::next(it);
    }
    if (listening && (waits[1].revents & POLLIN) != 0) {
      for (int accepted = 0; accepted < kMostAcceptedAtOnce; ++accepted) {
        const Accepted outcome = AcceptOne(settings);
        if (outcome == Accepted::kNone) break;
        if (outcome == Accepted::kOutOfDescriptors) {
          resume = Clock::now() + std::chrono::milliseconds(100);
          break;
        }
      }
    }
  }
  handshakes_.clear();   // closes their sockets
  {
    MutexLock lock(mutex_);
    serving_ = false;
  }
  loopEnded_.NotifyAll();
}

bool SocketListener::Allowed(const PeerCredentials& peer) const {
  return PeerAllowed(GetSocketSettings(), peer.uid, peer.gid);
}

std::string SocketListener::PeerName(const PeerCredentials& peer) const {
  const std::string user = UserName(peer.uid);
  return "client pid " + std::to_string(peer.pid) + " (user " +
         (user.empty() ? std::to_string(peer.uid) : user + ", " + std::to_string(peer.uid)) + ") of component " +
         server_->component + " at " + address_.text;
}

void SocketListener::KeepReserve(unsigned count) {
  while (reserve_.size() < count) {
    UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!spare) return;
    reserve_.push_back(std::move(spare));
  }
}

void SocketListener::RefuseForWantOfDescriptors() {
  reserve_.clear();
  const int accepted = accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (accepted >= 0) {
    PeerCredentials peer;
    ReadPeerCredentials(accepted, peer);
    PlainChannel channel(UniqueFd(accepted), PeerName(peer));
    Refuse(channel, "the server has no file descriptors left; try again later", kAnswerTime);
    ReportPeerFault(channel.Describe(), "refused: the process has no file descriptors left");
  } else {
    ReportPeerFault("the server of component " + server_->component + " at " + address_.text,
                    Failure("cannot accept a client"));
  }
  KeepReserve(GetSocketSettings().descriptorReserve);
}

SocketListener::Accepted SocketListener::AcceptOne(const SocketSettings& settings) {
  const int accepted = accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (accepted < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      RefuseForWantOfDescriptors();
      return Accepted::kOutOfDescriptors;
    }
    return errno == EINTR || errno == ECONNABORTED ? Accepted::kOne : Accepted::kNone;
  }
  UniqueFd socket(accepted);
  PeerCredentials peer;
  if (!ReadPeerCredentials(socket.Get(), peer)) {
    ReportPeerFault("a client of component " + server_->component + " at " + address_.text,
                    "refused: the kernel does not say who it is");
    return Accepted::kOne;
  }
  const std::string name = PeerName(peer);
  auto channel = std::make_unique<PlainChannel>(std::move(socket), name);
  const auto refuse = [&](const std::string& reason) {
    Refuse(*channel, reason, kAnswerTime);
    ReportPeerFault(name, "refused: " + reason);
    return Accepted::kOne;
  };
  if (!Allowed(peer)) return refuse("user " + std::to_string(peer.uid) + " may not use this server");
  unsigned connections = 0;
  {
    MutexLock lock(mutex_);
    const auto found = connectionsOf_.find(peer.uid);
    if (found != connectionsOf_.end()) connections = found->second;
  }
  if (connections >= settings.connectionsPerPeer) {
    return refuse("user " + std::to_string(peer.uid) + " has " + std::to_string(connections) +
                  " connections to this server, the most one user may have");
  }
  MakeRoom(settings);
  handshakes_.push_back(Handshaking{std::move(channel), std::make_unique<FrameReader>(kHandshakeFrameLimit), peer,
                                    name, Clock::now() + settings.handshakeTimeout});
  // Most clients send their hello with their connect: it may be here already.
  if (Advance(handshakes_.back(), settings)) handshakes_.pop_back();
  return Accepted::kOne;
}

void SocketListener::MakeRoom(const SocketSettings& settings) {
  while (handshakes_.size() >= settings.handshakes) {
    // The user with the most clients in their handshake gives up its oldest.
    std::map<uid_t, unsigned> counts;
    uid_t most = 0;
    unsigned mostCount = 0;
    for (const Handshaking& client : handshakes_) {
      const unsigned count = ++counts[client.peer.uid];
      if (count > mostCount) {
        mostCount = count;
        most = client.peer.uid;
      }
    }
    const auto oldest = std::find_if(handshakes_.begin(), handshakes_.end(),
                                     [&](const Handshaking& client) { return client.peer.uid == most; });
    // Its hello may have come meanwhile: then it is done, not dropped.
    if (!Advance(*oldest, settings)) {
      ReportPeerFault(oldest->name, "dropped before its handshake was done: " + std::to_string(handshakes_.size()) +
                                        " clients were in theirs, " + std::to_string(mostCount) + " of them of its user");
    }
    handshakes_.erase(oldest);
  }
}

bool SocketListener::Advance(Handshaking& client, const SocketSettings& settings) {
  Frame frame;
  std::string fault;
  const FrameReader::Status status = client.reader->ReadAvailable(*client.channel, frame, fault);
  const auto drop = [&](const std::string& reason) {
    ReportPeerFault(client.name, reason + "; the connection is closed");
    return true;
  };
  switch (status) {
    case FrameReader::Status::kWouldBlock: return false;
    case FrameReader::Status::kClosed: return drop("closed the connection before its handshake");
    case FrameReader::Status::kFault: return drop("no handshake: " + fault);
    case FrameReader::Status::kFrame: break;
  }
  if (frame.header.kind != FrameKind::kHello) {
    return drop(std::string("sent a ") + KindName(frame.header.kind) + " frame instead of a hello");
  }
  Hello hello;
  if (!DecodeHello(*frame.payload, hello, fault)) return drop(fault);
  const std::string refusal = CheckHello(hello, server_->component, server_->modules);
  if (!refusal.empty()) {
    Refuse(*client.channel, refusal, kAnswerTime);
    return drop("refused: " + refusal);
  }
  Establish(client, std::move(hello.modules), settings);
  return true;
}

void SocketListener::Establish(Handshaking& client, std::vector<std::string> modules, const SocketSettings& settings) {
  const std::string name = client.name;
  const PeerCredentials peer = client.peer;
  // The accept loop read it without waiting; from here its reader may wait in
  // the read itself (the channel asks for no waiting where it wants none).
  const int fd = client.channel->Descriptor();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string failure;
  std::unique_ptr<KernelWatch> watch = KernelWatch::Make(fd, failure);
  if (!watch) {
    // Out of descriptors: the reserve gives the process room to tell the
    // client so, on its own socket, and to report it.
    reserve_.clear();
    Refuse(*client.channel, "the server cannot take the connection: " + failure, kAnswerTime);
    ReportPeerFault(name, "cannot take the connection: " + failure);
    KeepReserve(settings.descriptorReserve);
    return;
  }
  const auto link = std::make_shared<SocketLink>(std::move(client.channel), std::move(watch),
                                                 std::move(client.reader), name, LinkOptionsFrom(settings));
  const auto end = std::make_shared<SocketEnd>(true, std::move(modules), link, peer, settings.frameLimit,
                                               settings.callDeadline);
  link->Attach(end);
  const std::string welcome = EncodeWelcome(server_->modules, server_->protocolChecksum);
  FrameHeader header;
  header.kind = FrameKind::kWelcome;
  std::string fault;
  if (!link->WriteHandshake(header, welcome, Clock::now() + kAnswerTime, fault)) {
    ReportPeerFault(name, "handshake failed: " + fault);
    return;
  }

  HookServerEnd(server_, *end);
  {
    MutexLock lock(mutex_);
    if (stopping_) return;   // `end` closes as it goes
    connections_.push_back(end);
    ++connectionsOf_[peer.uid];
  }
  const std::weak_ptr<SocketListener> listener = weak_from_this();
  const uid_t uid = peer.uid;
  end->AddLossHook([listener, uid](const std::shared_ptr<ConnectionHandler>& lost) {
    const auto self = listener.lock();
    if (!self) return;
    MutexLock lock(self->mutex_);
    auto& list = self->connections_;
    const auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& end) { return end == lost; }), list.end());
    if (list.size() != before && --self->connectionsOf_[uid] == 0) self->connectionsOf_.erase(uid);
  });
  if (!AddConnection(*server_, end)) {
    end->Close();
    return;
  }
  const std::shared_ptr<Server> server = server_;
  const std::weak_ptr<SocketEnd> weakEnd = end;
  try {
    link->Start([server, weakEnd] {
      if (const auto accepted = weakEnd.lock()) AnnounceConnection(*server, accepted);
    });
  } catch (const ConnectError& error) {
    ReportPeerFault(name, error.what());
    end->Close();
  }
}

void SocketListener::Stop() {
  std::thread acceptThread;
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
    }
    acceptThread = std::move(acceptThread_);
  }
  if (acceptThread.joinable()) acceptThread.join();
  {
    // A loop on a caller's thread (Serve) ends at its wake-up.
    MutexLock lock(mutex_);
    loopEnded_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !serving_; });
  }

  // The address is free again once the socket and then the lock are gone. An
  // inherited socket's file belongs to the service manager, which keeps
  // listening on it.
  if (listen_) {
    struct stat named {};
    if (!inherited_ && lstat(address_.path.c_str(), &named) == 0 && named.st_dev == socketDevice_ &&
        named.st_ino == socketInode_) {
      unlink(address_.path.c_str());
    }
    listen_.Reset();
  }
  if (lock_) {
    unlink(lockPath_.c_str());
    lock_.Reset();
  }

  std::vector<std::shared_ptr<SocketEnd>> connections;
  {
    MutexLock lock(mutex_);
    connections.swap(connections_);
    connectionsOf_.clear();
  }
  for (const auto& connection : connections) connection->Close();
  // Releasing them waits for their serving threads (those serving a request
  // hold their end and finish first).
  connections.clear();
}

}  // namespace vemra::proglibs::conduit::detail
