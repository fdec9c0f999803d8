#include "socket/listener.h"

#include "socket/access.h"
#include "socket/activation.h"
#include "socket/handshake.h"
#include "socket/link.h"
#include "socket/plain_channel.h"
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

// More clients than this in their handshake at once are turned away.
constexpr std::size_t kMostHandshakes = 64;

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
  inherited_ = true;
  listen_ = std::move(listening);
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    throw ConnectError("cannot register a server for component " + server_->component + " at " + address_.text +
                       ": " + Failure("event descriptor"));
  }
}

void SocketListener::Bind() {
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || acceptThread_.joinable()) return;
  acceptThread_ = std::thread([self = shared_from_this()] { self->Serve(); });
}

void SocketListener::Serve() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || serving_) return;
    serving_ = true;
  }
  int pause = -1;
  for (;;) {
    pollfd waits[2] = {{listen_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    // After running out of descriptors, the listening socket is left alone a while.
    const int ready = poll(pause < 0 ? waits : waits + 1, pause < 0 ? 2 : 1, pause);
    pause = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    if (ready > 0 && (waits[0].revents & POLLIN) != 0 && AcceptOne()) pause = 100;
    Reap();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
  }
  loopEnded_.notify_all();
}

bool SocketListener::Allowed(const PeerCredentials& peer) const {
  return PeerAllowed(GetSocketSettings(), peer.uid, peer.gid);
}

std::string SocketListener::PeerName(const PeerCredentials& peer) const {
  return "client pid " + std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) + ") of component " +
         server_->component + " at " + address_.text;
}

bool SocketListener::AcceptOne() {
  const int accepted = accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) {
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return false;
    ReportPeerFault("the server of component " + server_->component + " at " + address_.text,
                    Failure("cannot accept a client"));
    return true;
  }
  UniqueFd socket(accepted);
  PeerCredentials peer;
  if (!ReadPeerCredentials(socket.Get(), peer)) {
    ReportPeerFault("a client of component " + server_->component + " at " + address_.text,
                    "refused: the kernel does not say who it is");
    return false;
  }
  const auto refuse = [&](const std::string& reason) {
    PlainChannel channel(std::move(socket), PeerName(peer));
    Refuse(channel, reason, std::chrono::milliseconds(100));
    ReportPeerFault(PeerName(peer), "refused: " + reason);
  };
  if (!Allowed(peer)) {
    refuse("user " + std::to_string(peer.uid) + " may not use this server");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto waiting =
      std::count_if(handshakes_.begin(), handshakes_.end(), [](const Handshaking& h) { return !h.finished; });
  if (static_cast<std::size_t>(waiting) >= kMostHandshakes) {
    refuse("too many clients are in their handshake");
    return false;
  }
  handshakes_.emplace_back();
  Handshaking& record = handshakes_.back();
  record.fd = socket.Get();
  try {
    auto owned = std::make_shared<UniqueFd>(std::move(socket));
    record.thread = std::thread([this, &record, owned, peer] {
      Handshake(record, std::move(*owned), peer);
      std::lock_guard<std::mutex> done(mutex_);
      record.fd = -1;
      record.finished = true;
    });
  } catch (const std::system_error&) {
    handshakes_.pop_back();
    ReportPeerFault(PeerName(peer), "refused: no thread for its handshake");
  }
  return false;
}

void SocketListener::Handshake(Handshaking& self, UniqueFd socket, PeerCredentials peer) {
  const std::string peerName = PeerName(peer);
  const SocketSettings settings = GetSocketSettings();
  const int fd = socket.Get();
  auto channel = std::make_unique<PlainChannel>(std::move(socket), peerName);
  auto reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  const auto deadline = Clock::now() + settings.handshakeTimeout;
  reader->SetDeadline(deadline);
  Frame frame;
  std::string fault;
  const FrameReader::Status status = reader->Read(*channel, frame, FrameReader::Wait::Until(deadline), fault);
  const auto drop = [&](const std::string& reason) {
    ReportPeerFault(peerName, reason + "; the connection is closed");
  };
  if (status == FrameReader::Status::kClosed) return drop("closed the connection before its handshake");
  if (status != FrameReader::Status::kFrame) return drop("no handshake: " + fault);
  if (frame.header.kind != FrameKind::kHello) {
    return drop(std::string("sent a ") + KindName(frame.header.kind) + " frame instead of a hello");
  }
  Hello hello;
  if (!DecodeHello(*frame.payload, hello, fault)) return drop(fault);
  const std::string refusal = CheckHello(hello, server_->component, server_->modules);
  if (!refusal.empty()) {
    Refuse(*channel, refusal, std::chrono::milliseconds(100));
    return drop("refused: " + refusal);
  }
  reader->ClearDeadline();
  const std::string welcome = EncodeWelcome(server_->modules, server_->protocolChecksum);
  FrameHeader header;
  header.kind = FrameKind::kWelcome;
  if (!WriteFrameBy(*channel, header, welcome.data(), welcome.size(), deadline, fault)) {
    ReportPeerFault(peerName, "handshake failed: " + fault);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    self.fd = -1;   // from here the connection's own shutdown governs the socket
    if (stopping_) return;
  }
  (void)fd;
  std::shared_ptr<SocketEnd> end;
  std::shared_ptr<SocketLink> link;
  try {
    link = std::make_shared<SocketLink>(std::move(channel), std::move(reader), peerName, LinkOptionsFrom(settings));
    end = std::make_shared<SocketEnd>(true, hello.modules, link, peer, settings.frameLimit, settings.callDeadline);
  } catch (const std::exception& error) {
    ReportPeerFault(peerName, std::string("cannot take the connection: ") + error.what());
    return;
  }
  link->Attach(end);

  HookServerEnd(server_, *end);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;   // `end` closes as it goes
    connections_.push_back(end);
  }
  const std::weak_ptr<SocketListener> listener = weak_from_this();
  end->AddLossHook([listener](const std::shared_ptr<ConnectionHandler>& lost) {
    const auto self = listener.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto& list = self->connections_;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& end) { return end == lost; }), list.end());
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
    ReportPeerFault(peerName, error.what());
    end->Close();
  }
}

void SocketListener::Reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = handshakes_.begin(); it != handshakes_.end();) {
      if (it->finished) {
        finished.push_back(std::move(it->thread));
        it = handshakes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : finished) thread.join();
}

void SocketListener::Stop() {
  std::thread acceptThread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    std::unique_lock<std::mutex> lock(mutex_);
    loopEnded_.wait(lock, [&] { return !serving_; });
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

  std::vector<std::thread> handshakes;
  std::vector<std::shared_ptr<SocketEnd>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Handshaking& handshake : handshakes_) {
      if (handshake.fd >= 0) shutdown(handshake.fd, SHUT_RDWR);
      if (handshake.thread.joinable()) handshakes.push_back(std::move(handshake.thread));
    }
    connections.swap(connections_);
  }
  for (std::thread& thread : handshakes) thread.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handshakes_.clear();
  }
  for (const auto& connection : connections) connection->Close();
  // Releasing them waits for their serving threads (those serving a request
  // hold their end and finish first).
  connections.clear();
}

}  // namespace vemra::proglibs::conduit::detail
