#include "socket/listener.h"

#include "counters.h"
#include "socket/access.h"
#include "socket/activation.h"
#include "socket/handshake.h"
#include "socket/link.h"
#include "socket/liveness.h"
#include "socket/plain_channel.h"
#include "socket/watch.h"
#include "socket/report.h"
#include "socket/tls_context.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <thread>
#include <tuple>

namespace vemra::proglibs::conduit::detail {
namespace {

// At most this many clients are accepted in one turn of the loop (from each
// address), so that handshakes under way are read between them.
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

// The same, in plaintext on a socket whose TLS handshake failed because the
// client speaks none: what a fresh socket takes at once.
void RefuseInPlaintext(int socket, const std::string& reason) {
  const std::string refusal = EncodeRefusal(reason);
  FrameHeader header;
  header.kind = FrameKind::kRefusal;
  header.length = static_cast<std::uint32_t>(refusal.size());
  std::string frame(kFrameHeaderSize, '\0');
  EncodeHeader(header, reinterpret_cast<unsigned char*>(frame.data()));
  frame += refusal;
  [[maybe_unused]] const ssize_t sent = send(socket, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The first bytes of a TLS ClientHello: a handshake record (0x16) of
// version 3.x whose first message is a ClientHello (type 1). A runtime
// hello has its kind (5) and three zero bytes there.
bool LooksLikeTls(const unsigned char* bytes, std::size_t size) {
  return size >= 1 && bytes[0] == 0x16 && (size < 2 || bytes[1] == 0x03) && (size < 6 || bytes[5] == 0x01);
}

void NoDelay(int socket) {
  const int on = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

SocketListener::SocketListener(std::shared_ptr<Server> server, std::vector<SocketAddress> addresses)
    : server_(std::move(server)) {
  listening_.resize(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) listening_[i].address = std::move(addresses[i]);
}

std::shared_ptr<SocketListener> SocketListener::Open(std::shared_ptr<Server> server,
                                                     std::vector<SocketAddress> addresses) {
  UniqueFd inherited;
  if (GetSocketSettings().socketActivation) {
    // The service manager bound the local socket (socket/activation.h): it
    // stands in for the local addresses, at the address where it lies.
    ActivatedSocket activated = TakeActivatedSocket(server->component);
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [](const SocketAddress& address) { return !address.IsNetwork(); }),
                    addresses.end());
    addresses.insert(addresses.begin(), activated.address);
    inherited = std::move(activated.fd);
  }
  auto listener = std::make_shared<SocketListener>(std::move(server), std::move(addresses));
  listener->Bind(std::move(inherited));   // on failure the listener unbinds what it bound as it goes
  return listener;
}

std::string SocketListener::Where(const Listening& at) const {
  return "component " + server_->component + " at " + (at.text.empty() ? at.address.text : at.text);
}

void SocketListener::Bind(UniqueFd inherited) {
  KeepReserve(GetSocketSettings().descriptorReserve);
  for (Listening& listening : listening_) {
    if (inherited) {
      listening.socket = std::move(inherited);
      listening.inherited = true;
      listening.text = listening.address.text;
      addresses_.push_back(listening.text);
    } else if (listening.address.IsNetwork()) {
      BindNetwork(listening);
      // Who tcp: clients on loopback are is asked over a socket opened now,
      // while descriptors are to be had (it is tried again at each client).
      std::string failure;
      if (listening.address.transport == Transport::kTcp && !users_.Open(failure)) {
        ReportPeerFault("the server of " + Where(listening), failure);
      }
    } else {
      BindLocal(listening);
    }
  }
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    throw ConnectError("cannot register a server for component " + server_->component + ": " +
                       Failure("event descriptor"));
  }
}

void SocketListener::BindLocal(Listening& listening) {
  const SocketAddress& address = listening.address;
  const std::string& component = server_->component;
  const std::string where = Where(listening);
  if (address.isDefault) PreparePrivateDirectory(component, address, true);
  listening.lockPath = address.path + ".lock";

  // The lock says whether a server lives here; a socket file cannot.
  for (int attempt = 0;; ++attempt) {
    UniqueFd lock(open(listening.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw ConnectError("cannot register a server for " + where + ": " + Failure("lock file"));
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      // Not ours: Stop must leave the other server's lock file alone.
      if (errno == EWOULDBLOCK) {
        throw ConnectError("a server for component " + component + " is already registered at " + address.text);
      }
      throw ConnectError("cannot register a server for " + where + ": " + Failure("locking"));
    }
    // A server that was stopping may have removed the file we locked.
    struct stat locked {}, named {};
    if (fstat(lock.Get(), &locked) == 0 && stat(listening.lockPath.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      listening.lock = std::move(lock);
      break;
    }
    if (attempt == 3) throw ConnectError("cannot register a server for " + where + ": its lock file keeps changing");
  }

  struct stat existing {};
  if (lstat(address.path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw ConnectError("cannot register a server for " + where + ": the path is taken by a file that is not a socket");
    }
    if (Answers(address.path)) {
      throw ConnectError("a server for component " + component + " is already registered at " + address.text);
    }
    unlink(address.path.c_str());   // left behind by a server that died
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw ConnectError("cannot register a server for " + where + ": " + Failure("socket"));
  const sockaddr_un target = SocketTarget(address.path);
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    throw ConnectError("cannot register a server for " + where + ": " + Failure("bind"));
  }
  // Nobody can connect before listen(), so the permissions are right before
  // anyone can (socket/access.h).
  try {
    RestrictSocketFile(address.path, GetSocketSettings(), where);
  } catch (const ConnectError&) {
    unlink(address.path.c_str());
    throw;
  }
  struct stat bound {};
  if (stat(address.path.c_str(), &bound) != 0 || listen(socket.Get(), SOMAXCONN) != 0) {
    const std::string failure = Failure("listen");
    unlink(address.path.c_str());
    throw ConnectError("cannot register a server for " + where + ": " + failure);
  }
  listening.device = bound.st_dev;
  listening.inode = bound.st_ino;
  listening.socket = std::move(socket);
  listening.text = address.text;
  addresses_.push_back(listening.text);
}

void SocketListener::BindNetwork(Listening& listening) {
  const std::string where = Where(listening);
  if (listening.address.transport == Transport::kTls) {
    // A server without a usable certificate fails now, not at its first client.
    try {
      TlsContext::ForRole(TlsRole::kServer);
    } catch (const ConnectError& error) {
      throw ConnectError("cannot register a server for " + where + ": " + error.what());
    }
  }
  TcpListener bound = ListenTcp(listening.address, Clock::now() + GetSocketSettings().handshakeTimeout,
                                "component " + server_->component + " at " + listening.address.text);
  listening.claim = ClaimListeningEndpoint(bound.socket.Get());
  listening.socket = std::move(bound.socket);
  listening.text = bound.text;
  addresses_.push_back(listening.text);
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
  Clock::time_point resume{};   // after running out of descriptors, the listening sockets rest a while
  const std::size_t first = 1 + listening_.size();   // waits: the wake-up, the listening sockets, the handshakes
  for (;;) {
    const SocketSettings settings = GetSocketSettings();
    // Clients that gave way to others since the last look.
    handshakes_.remove_if([](const Handshaking& client) { return client.dropped; });
    // The reserve, when descriptors ran short, as soon as there are some.
    if (reserve_.size() < settings.descriptorReserve) KeepReserve(settings.descriptorReserve);
    const auto now = Clock::now();
    const bool listening = now >= resume;
    waits.clear();
    waits.push_back({wake_.Get(), POLLIN, 0});
    for (const Listening& each : listening_) waits.push_back({listening ? each.socket.Get() : -1, POLLIN, 0});
    Clock::time_point next = listening ? Clock::time_point::max() : resume;
    for (const Handshaking& client : handshakes_) {
      const int fd = client.tls ? client.tls->Descriptor() : client.channel->Descriptor();
      waits.push_back({fd, client.events, 0});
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
    std::size_t index = first;
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++index) {
      bool done = false;
      if (it->dropped) {
        done = true;   // gave way while another client was served
      } else if (waits[index].revents != 0) {
        done = Advance(*it, settings);
      } else if (later >= it->deadline) {
        CountRefusal(Refusal::kHandshakeTimeout);
        if (it->tls) {
          it->tls->TimedOut(settings.handshakeTimeout);
          ReportPeerFault(it->name, "dropped: " + it->tls->Failure());
        } else {
          ReportPeerFault(it->name, "dropped: no handshake within " +
                                        std::to_string(settings.handshakeTimeout.count()) + " ms");
        }
        done = true;
      }
      it = done ? handshakes_.erase(it) : std::next(it);
    }
    for (std::size_t at = 0; listening && at < listening_.size(); ++at) {
      if ((waits[1 + at].revents & POLLIN) == 0) continue;
      for (int accepted = 0; accepted < kMostAcceptedAtOnce; ++accepted) {
        const Accepted outcome = AcceptOne(listening_[at], settings);
        if (outcome == Accepted::kNone) break;
        if (outcome == Accepted::kOutOfDescriptors) {
          resume = Clock::now() + std::chrono::milliseconds(100);
          break;
        }
      }
      if (Clock::now() < resume) break;
    }
  }
  handshakes_.clear();   // closes their sockets
  {
    MutexLock lock(mutex_);
    serving_ = false;
  }
  loopEnded_.NotifyAll();
}

std::string SocketListener::PeerName(const PeerCredentials& peer, const Listening& at) const {
  const std::string user = UserName(peer.uid);
  return "client pid " + std::to_string(peer.pid) + " (user " +
         (user.empty() ? std::to_string(peer.uid) : user + ", " + std::to_string(peer.uid)) + ") of " + Where(at);
}

bool SocketListener::KeepReserve(unsigned count) {
  while (reserve_.size() < count) {
    UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // (Without a /dev/null to open there is no reserve, and never was.)
    if (!spare) return errno != EMFILE && errno != ENFILE;
    reserve_.push_back(std::move(spare));
  }
  return true;
}

void SocketListener::RefuseForWantOfDescriptors(Handshaking& client) {
  CountRefusal(Refusal::kNoDescriptors);
  const std::string reason = "the server has no file descriptors left; try again later";
  // A TLS client could not read a plaintext refusal as one, and a TLS
  // handshake is more than the reserve can carry: it is only closed.
  if (client.channel) Refuse(*client.channel, reason, kAnswerTime);
  ReportPeerFault(client.name, "refused: the process has no file descriptors left");
}

SocketListener::Accepted SocketListener::AcceptWhenShort(const Listening& at, const SocketSettings& settings) {
  // Only a whole reserve carries a new client while a connection that gave
  // way is closed; a part of one still lets the listener tell clients why
  // they are refused. With none left it rests a moment (Serve) rather than
  // fail at every client.
  bool whole = KeepReserve(settings.descriptorReserve) && !reserve_.empty();
  const auto next = [&](Accepted otherwise) {
    KeepReserve(settings.descriptorReserve);
    return reserve_.empty() ? Accepted::kOutOfDescriptors : otherwise;
  };
  if (reserve_.empty()) return Accepted::kOutOfDescriptors;
  reserve_.clear();
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const int accepted = accept4(at.socket.Get(), reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  if (accepted < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return next(Accepted::kNone);
    ReportPeerFault("the server of " + Where(at), Failure("cannot accept a client"));
    next(Accepted::kNone);
    return Accepted::kOutOfDescriptors;
  }
  std::optional<Handshaking> client = Identify(at, UniqueFd(accepted), from, fromLength, settings);
  if (!client) return next(Accepted::kOne);
  // A newcomer another peer would give way to, while the reserve still
  // carries the last one (the connection that gave way for it is closing):
  // it waits a moment for that rather than be refused.
  if (!whole && settings.descriptorReserve > 0 && WhoGivesWay(client->peer, false)) {
    whole = AwaitReserve(settings.descriptorReserve - 1);
  }
  if (!whole || !GiveWay(client->peer, false)) {
    RefuseForWantOfDescriptors(*client);
    client.reset();   // its socket goes back to the reserve
    return next(Accepted::kOne);
  }
  // The reserve carries it until the connection that gave way is closed
  // (its descriptors go to the reserve first: AcceptOne, Serve).
  Admit(std::move(*client), settings);
  return Accepted::kOne;
}

SocketListener::Accepted SocketListener::AcceptOne(const Listening& at, const SocketSettings& settings) {
  // The reserve comes before any new client: what a closed connection gave
  // back goes there first.
  if (!KeepReserve(settings.descriptorReserve)) return AcceptWhenShort(at, settings);
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  // Blocking, so that a reader with nothing else to do sleeps in recv();
  // every other use of the socket says MSG_DONTWAIT itself.
  const int accepted = accept4(at.socket.Get(), reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  if (accepted < 0) {
    if (errno == EMFILE || errno == ENFILE) return AcceptWhenShort(at, settings);
    if (errno == ENOBUFS || errno == ENOMEM) {
      // Short of memory, not of descriptors: nobody's connection would help.
      reserve_.clear();
      const int refused = accept4(at.socket.Get(), reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
      if (refused >= 0) {
        Handshaking client;
        client.name = "a client of " + Where(at);
        if (at.address.transport != Transport::kTls) {
          client.channel = std::make_unique<PlainChannel>(UniqueFd(refused), client.name);
        } else {
          close(refused);
        }
        RefuseForWantOfDescriptors(client);
      }
      KeepReserve(settings.descriptorReserve);
      return Accepted::kOutOfDescriptors;
    }
    return errno == EINTR || errno == ECONNABORTED ? Accepted::kOne : Accepted::kNone;
  }
  std::optional<Handshaking> client = Identify(at, UniqueFd(accepted), from, fromLength, settings);
  if (client) Admit(std::move(*client), settings);
  return Accepted::kOne;
}

std::optional<SocketListener::Handshaking> SocketListener::Identify(const Listening& at, UniqueFd socket,
                                                                    const sockaddr_storage& from,
                                                                    socklen_t fromLength,
                                                                    const SocketSettings& settings) {
  Handshaking client;
  client.at = &at;
  client.events = POLLIN;
  client.deadline = Clock::now() + settings.handshakeTimeout;
  // Tells the client why it is refused; each refusal reports where it is
  // made, so that one kind of them cannot crowd the others out of the log.
  const auto tell = [&](const std::string& reason) {
    if (client.channel) Refuse(*client.channel, reason, kAnswerTime);
    return "refused: " + reason;
  };

  if (!at.address.IsNetwork()) {
    if (!ReadPeerCredentials(socket.Get(), client.credentials)) {
      CountRefusal(Refusal::kNoCredentials);
      ReportPeerFault("a client of " + Where(at), "refused: the kernel does not say who it is");
      return std::nullopt;
    }
    const uid_t uid = client.credentials.uid;
    client.name = PeerName(client.credentials, at);
    client.peer = PeerId::User(uid);
    client.channel = std::make_unique<PlainChannel>(std::move(socket), client.name);
    if (!PeerAllowed(settings, uid, client.credentials.gid)) {
      CountRefusal(Refusal::kUserNotAllowed);
      CountRefusal(Refusal::kUserNotAllowed);
    ReportPeerFault(client.name, tell("user " + std::to_string(uid) + " may not use this server"));
      return std::nullopt;
    }
    return client;
  }

  const auto* peer = reinterpret_cast<const sockaddr*>(&from);
  NoDelay(socket.Get());
  const std::string remote = DescribeEndpoint(peer, fromLength);
  client.identity.transport = at.address.transport == Transport::kTls ? "tls" : "tcp";
  client.identity.address = remote;
  client.name = "client " + remote + " of " + Where(at);
  if (at.address.transport == Transport::kTls) {
    std::shared_ptr<TlsContext> context;
    try {
      context = TlsContext::ForRole(TlsRole::kServer);
    } catch (const ConnectError& error) {
      CountRefusal(Refusal::kTlsSettings);
      ReportPeerFault(client.name, std::string("refused: the server's TLS settings do not work now: ") + error.what());
      return std::nullopt;
    }
    client.peer = PeerId::Host(HostKey(peer, fromLength), false);   // until its certificate is known
    client.tls = std::make_unique<TlsHandshake>(std::move(context), std::move(socket), std::string(), false, remote);
    return client;
  }
  if (!IsLoopback(peer)) {
    client.channel = std::make_unique<PlainChannel>(std::move(socket), client.name);
    // Plain tcp: from another host, while unencrypted traffic is not allowed.
    const std::string outsider = CheckNetworkPeer(at.address, peer, fromLength);
    if (!outsider.empty()) {
      CountRefusal(Refusal::kOutsider);
      ReportPeerFault(client.name, tell(outsider));
      return std::nullopt;
    }
    client.peer = PeerId::Host(HostKey(peer, fromLength), true);
    return client;
  }
  // On loopback the kernel knows whose process it is, as for a local socket.
  uid_t uid = 0;
  std::string failure;
  if (!users_.UserOf(socket.Get(), uid, failure)) {
    client.channel = std::make_unique<PlainChannel>(std::move(socket), client.name);
    CountRefusal(Refusal::kNoCredentials);
    ReportPeerFault(client.name, tell("the server cannot learn which user the client runs as: " + failure));
    return std::nullopt;
  }
  const std::string user = UserName(uid);
  client.identity.uid = static_cast<long>(uid);
  client.identity.user = user;
  client.name = "client " + remote + " (user " + (user.empty() ? std::to_string(uid) : user + ", " + std::to_string(uid)) +
                ") of " + Where(at);
  client.peer = PeerId::User(uid);
  client.channel = std::make_unique<PlainChannel>(std::move(socket), client.name);
  if (!PeerUserAllowed(settings, uid)) {
    CountRefusal(Refusal::kUserNotAllowed);
    ReportPeerFault(client.name, tell("user " + std::to_string(uid) + " may not use this server"));
    return std::nullopt;
  }
  return client;
}

void SocketListener::Admit(Handshaking client, const SocketSettings& settings) {
  // A TLS client is counted by its host, without a check, until its
  // certificate is known (AdvanceTls): nothing else is known of it yet, and
  // the bound on handshakes keeps any host from holding many.
  const PeerBounds bounds = client.tls ? PeerBounds::None()
                                       : PeerBounds{settings.connectionsPerPeer, settings.plainNetworkConnections};
  std::string refusal;
  client.slot = peers_->Take(client.peer, bounds, refusal);
  if (!client.slot && ReplaceOwnHandshake(client, refusal)) client.slot = peers_->Take(client.peer, bounds, refusal);
  if (!client.slot) {
    CountRefusal(Refusal::kConnectionsPerPeer);
    Refuse(*client.channel, refusal, kAnswerTime);
    ReportPeerFault(client.name, "refused: " + refusal);
    return;
  }
  MakeRoom(settings);
  client.reader = std::make_unique<FrameReader>(kHandshakeFrameLimit);
  handshakes_.push_back(std::move(client));
  // Most clients send their hello with their connect: it may be here already.
  if (Advance(handshakes_.back(), settings)) handshakes_.pop_back();
}

void SocketListener::MakeRoom(const SocketSettings& settings) {
  handshakes_.remove_if([](const Handshaking& client) { return client.dropped; });
  while (handshakes_.size() >= settings.handshakes) {
    // The peer with the most clients in their handshake gives up its oldest.
    std::map<std::string, unsigned> counts;
    std::string most;
    unsigned mostCount = 0;
    for (const Handshaking& client : handshakes_) {
      const unsigned count = ++counts[client.peer.key];
      if (count > mostCount) {
        mostCount = count;
        most = client.peer.key;
      }
    }
    const auto oldest = std::find_if(handshakes_.begin(), handshakes_.end(),
                                     [&](const Handshaking& client) { return client.peer.key == most; });
    // Its hello may have come meanwhile: then it is done, not dropped.
    if (!Advance(*oldest, settings)) {
      CountRefusal(Refusal::kHandshakeCrowded);
      ReportPeerFault(oldest->name, "dropped before its handshake was done: " + std::to_string(handshakes_.size()) +
                                        " clients were in theirs, " + std::to_string(mostCount) + " of them of its " +
                                        (oldest->peer.user ? std::string("user") : "peer (" + oldest->peer.who + ")"));
    }
    handshakes_.erase(oldest);
    handshakes_.remove_if([](const Handshaking& client) { return client.dropped; });
  }
}

bool SocketListener::ReplaceOwnHandshake(const Handshaking& newcomer, const std::string& refusal) {
  const std::string noun = newcomer.peer.user ? "user" : "peer";
  for (Handshaking& other : handshakes_) {
    // Only one counted the same way frees what the newcomer needs.
    if (&other == &newcomer || other.dropped || !other.slot || other.slot.Peer().key != newcomer.peer.key ||
        other.slot.Peer().plainNetwork != newcomer.peer.plainNetwork) {
      continue;
    }
    if (other.channel) {
      Refuse(*other.channel,
             refusal + "; a newer client of the same " + noun + " took this one's place before its handshake was done",
             kAnswerTime);
    }
    ReportPeerFault(other.name,
                    "dropped before its handshake was done: " + refusal + ", and a newer client of its " + noun + " came");
    other.dropped = true;
    other.slot.Release();
    other.tls.reset();
    other.channel.reset();
    return true;
  }
  return false;
}

std::optional<SocketListener::GivingWay> SocketListener::WhoGivesWay(const PeerId& newcomer, bool counted) const {
  GivingWay giving;
  giving.newcomerHas = peers_->Of(newcomer.key) - (counted ? 1 : 0);
  std::tie(giving.peer, giving.has) = peers_->Most();
  // Counting the newcomer, its peer must still hold fewer than the peer
  // that gives way: so two peers never take connections from each other by
  // turns.
  if (giving.peer.empty() || giving.peer == newcomer.key || giving.newcomerHas + 1 >= giving.has) return std::nullopt;
  return giving;
}

bool SocketListener::AwaitReserve(unsigned count) {
  const auto until = Clock::now() + kAnswerTime;
  for (;;) {
    if (KeepReserve(count)) {
      // Free again for the newcomer's connection.
      reserve_.clear();
      return true;
    }
    if (Clock::now() >= until) {
      reserve_.clear();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool SocketListener::GiveWay(const PeerId& newcomer, bool counted) {
  const std::optional<GivingWay> giving = WhoGivesWay(newcomer, counted);
  if (!giving) return false;
  const std::string& most = giving->peer;
  const std::string reason = "the server has no file descriptors left, and " + most + " holds the most connections (" +
                             std::to_string(giving->has) + "): it gives way to " + newcomer.who + ", which holds " +
                             std::to_string(giving->newcomerHas);
  // One in its handshake first: it has had nothing yet, and its socket is
  // free at once.
  for (Handshaking& client : handshakes_) {
    if (client.dropped || !client.slot || client.slot.Peer().key != most) continue;
    ReportPeerFault(client.name, reason + "; the connection is closed");
    client.dropped = true;
    client.slot.Release();
    client.tls.reset();
    client.channel.reset();
    return true;
  }
  // Else its newest connection, closed by its link's own threads.
  std::shared_ptr<SocketLink> link;
  PeerSlot slot;
  {
    MutexLock lock(mutex_);
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
      if (!it->slot || it->slot.Peer().key != most) continue;
      link = it->link;
      slot = std::move(it->slot);
      break;
    }
  }
  if (!link) return false;
  link->Shutdown(reason);
  return true;
}

bool SocketListener::AdvanceTls(Handshaking& client, const SocketSettings& settings) {
  switch (client.tls->Advance()) {
    case TlsHandshake::Step::kWantRead: client.events = POLLIN; return false;
    case TlsHandshake::Step::kWantWrite: client.events = POLLOUT; return false;
    case TlsHandshake::Step::kFailed:
      // A plaintext runtime client reads a plaintext refusal; a TLS client
      // has had OpenSSL's alert, which says what failed.
      if (client.tls->PeerSentPlaintextHello()) {
        RefuseInPlaintext(client.tls->Descriptor(), "this address serves TLS only (" + client.at->text +
                                                        "); connect to it with a tls: address");
      }
      CountRefusal(Refusal::kTlsHandshake);
      ReportPeerFault(client.name, "refused: TLS handshake failed: " + client.tls->Failure());
      return true;
    case TlsHandshake::Step::kDone: break;
  }
  const TlsPeer& peer = client.tls->Peer();
  client.identity.certificate = peer.subject;
  client.identity.fingerprint = peer.fingerprint;
  // Known by its certificate from now on, or, without one, by its host
  // alone; its count moves there, checked against that peer's bound.
  if (!peer.fingerprint.empty()) {
    client.peer = PeerId::Certificate(peer.fingerprint, peer.subject);
  } else {
    client.peer.plainNetwork = true;
  }
  client.name = "client " + peer.Describe() + " of " + Where(*client.at);
  client.channel = client.tls->Finish();
  client.tls.reset();
  client.events = POLLIN;
  const PeerBounds bounds{settings.connectionsPerPeer, settings.plainNetworkConnections};
  std::string refusal;
  if (!client.slot.MoveTo(client.peer, bounds, refusal) &&
      !(ReplaceOwnHandshake(client, refusal) && client.slot.MoveTo(client.peer, bounds, refusal))) {
    CountRefusal(Refusal::kConnectionsPerPeer);
    Refuse(*client.channel, refusal, kAnswerTime);
    ReportPeerFault(client.name, "refused: " + refusal);
    return true;
  }
  return false;
}

bool SocketListener::Advance(Handshaking& client, const SocketSettings& settings) {
  const auto drop = [&](const std::string& reason) {
    CountRefusal(Refusal::kHandshake);
    ReportPeerFault(client.name, reason + "; the connection is closed");
    return true;
  };
  if (client.tls) {
    if (AdvanceTls(client, settings)) return true;
    if (client.tls) return false;   // still in its TLS handshake
    // The hello may have come with the end of the TLS handshake: read on.
  }
  if (client.at->address.transport == Transport::kTcp && !client.firstBytesSeen) {
    unsigned char first[6];
    const ssize_t got = recv(client.channel->Descriptor(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (got > 0) {
      client.firstBytesSeen = true;
      if (LooksLikeTls(first, static_cast<std::size_t>(got))) {
        Refuse(*client.channel,
               "this address serves plain tcp:, not TLS (" + client.at->text + "); connect with a tcp: address",
               kAnswerTime);
        return drop("refused: it speaks TLS at a plain tcp: address (a tls: client?)");
      }
    }
  }
  Frame frame;
  std::string fault;
  const FrameReader::Status status = client.reader->ReadAvailable(*client.channel, frame, fault);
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
  const bool network = client.at->address.IsNetwork();
  LinkOptions options = LinkOptionsFrom(settings);
  options.network = network;
  std::string failure;
  std::unique_ptr<KernelWatch> watch = KernelWatch::Make(client.channel->Descriptor(), failure);
  // (errno is still that of the watch's failing call.)
  if (!watch && (errno == EMFILE || errno == ENFILE) && !reserve_.empty() && GiveWay(client.peer, true)) {
    // Out of descriptors, and another peer gave way: the reserve carries
    // this one until that peer's connection is closed. (Without a reserve
    // to carry it, nobody gives way for nothing.)
    reserve_.clear();
    watch = KernelWatch::Make(client.channel->Descriptor(), failure);
  }
  if (!watch) {
    // Out of descriptors: the reserve gives the process room to tell the
    // client so, on its own socket, and to report it.
    reserve_.clear();
    CountRefusal(Refusal::kNoDescriptors);
    Refuse(*client.channel, "the server cannot take the connection: " + failure, kAnswerTime);
    ReportPeerFault(name, "cannot take the connection: " + failure);
    KeepReserve(settings.descriptorReserve);
    return;
  }
  const auto link = std::make_shared<SocketLink>(std::move(client.channel), std::move(watch),
                                                 std::move(client.reader), name, options);
  const auto end = std::make_shared<SocketEnd>(true, std::move(modules), link, client.credentials,
                                               settings.frameLimit, settings.callDeadline);
  if (network) end->SetNetworkPeer(client.identity);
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
    if (stopping_) return;   // `end` closes as it goes, and its slot with the client
    connections_.push_back(Established{end, link, std::move(client.slot), name});
  }
  const std::weak_ptr<SocketListener> listener = weak_from_this();
  end->AddLossHook([listener](const std::shared_ptr<ConnectionHandler>& lost) {
    const auto self = listener.lock();
    if (!self) return;
    std::list<Established> gone;   // let go (its count given back) without the lock
    {
      MutexLock lock(self->mutex_);
      auto& list = self->connections_;
      const auto found =
          std::find_if(list.begin(), list.end(), [&](const Established& each) { return each.end == lost; });
      if (found != list.end()) gone.splice(gone.end(), list, found);
    }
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
    return;
  }
  if (network) WatchLiveness(link);
}

void SocketListener::Unbind() noexcept {
  // A local address is free again once its socket and then its lock are gone.
  for (Listening& listening : listening_) {
    // The service manager keeps listening on its socket's file.
    if (!listening.address.IsNetwork() && listening.socket && !listening.inherited) {
      struct stat named {};
      const std::string& path = listening.address.path;
      if (lstat(path.c_str(), &named) == 0 && named.st_dev == listening.device && named.st_ino == listening.inode) {
        unlink(path.c_str());
      }
    }
    listening.socket.Reset();
    if (listening.lock) {
      unlink(listening.lockPath.c_str());
      listening.lock.Reset();
    }
    listening.claim = EndpointClaim();
  }
}

void SocketListener::Stop() {
  std::thread acceptThread;
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      if (wake_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
      }
    }
    acceptThread = std::move(acceptThread_);
  }
  if (acceptThread.joinable()) acceptThread.join();
  {
    // A loop on a caller's thread (Serve) ends at its wake-up.
    MutexLock lock(mutex_);
    loopEnded_.Wait(mutex_, [&]() REQUIRES(mutex_) { return !serving_; });
  }
  Unbind();

  std::list<Established> connections;
  {
    MutexLock lock(mutex_);
    connections.swap(connections_);
  }
  for (const Established& connection : connections) connection.end->Close();
  // Releasing them waits for their serving threads (those serving a request
  // hold their end and finish first).
  connections.clear();
}

}  // namespace vemra::proglibs::conduit::detail
