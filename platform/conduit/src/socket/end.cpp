#include "socket/end.h"

#include "call_deadline.h"
#include "socket/link.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

namespace vemra::proglibs::conduit::detail {

std::string UserName(uid_t uid) {
  // Looked up for the name of every client in reports and views, which
  // would read the user database for each connection: names are kept for
  // a while. They only name; no decision is taken on them.
  constexpr auto kKept = std::chrono::seconds(10);
  constexpr std::size_t kMostKept = 256;
  struct Known {
    std::string name;
    std::chrono::steady_clock::time_point since;
  };
  static Mutex mutex;
  static std::unordered_map<uid_t, Known> known GUARDED_BY(mutex);
  const auto now = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex);
    const auto found = known.find(uid);
    if (found != known.end() && now - found->second.since < kKept) return found->second.name;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  std::string name;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) name = found->pw_name;
  MutexLock lock(mutex);
  if (known.size() >= kMostKept) known.clear();
  known[uid] = Known{name, now};
  return name;
}

bool ReadPeerCredentials(int fd, PeerCredentials& credentials) {
  ucred kernel{};
  socklen_t size = sizeof kernel;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &kernel, &size) != 0 || size != sizeof kernel) return false;
  credentials.pid = kernel.pid;
  credentials.uid = kernel.uid;
  credentials.gid = kernel.gid;
  return true;
}

SocketEnd::SocketEnd(bool isServer, std::vector<std::string> modules, std::shared_ptr<SocketLink> link,
                     PeerCredentials peer, std::size_t frameLimit, std::chrono::milliseconds callDeadline)
    : ConnectionEnd(isServer, std::move(modules)),
      link_(std::move(link)),
      peer_(peer),
      frameLimit_(frameLimit),
      callDeadline_(callDeadline) {
  SetViewIdentity(SocketEnd::Identity());
}

SocketEnd::~SocketEnd() {
  link_->Close();
}

std::shared_ptr<ByteStream> SocketEnd::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  CheckRequestSize(request);
  if (request->Size() > frameLimit_) {
    throw StreamError("request of " + std::to_string(request->Size()) + " bytes exceeds the frame limit of " +
                      std::to_string(frameLimit_) + " bytes");
  }
  // A callback served during the call may drop the caller's last reference
  // to this end; it stays until the call returns.
  const std::shared_ptr<ConnectionEnd> self = shared_from_this();
  if (!waitForReply) {
    link_->Post(std::move(request));
    return nullptr;
  }
  const auto deadline = DeadlineOfNewCall(callDeadline_);
  // Calls this thread makes while it waits here (callbacks it serves meanwhile) end by the same time.
  const WaitingWithin within(deadline);
  // The chain is chosen here rather than in the link, so that the call is
  // listed with it (the link keeps a chain the thread already has).
  const std::uint64_t chain = CurrentChain() != 0 ? CurrentChain() : NewChain();
  const ChainScope chainScope(chain);
  const unsigned char* bytes = request->Data();
  const CallsInFlight::Listed listed(InFlight(), request->Size() >= 4 ? GetInt32(bytes) : 0,
                                     PeekMethod(bytes, request->Size()), chain);
  return link_->Call(std::move(request), deadline);
}

void SocketEnd::Close() {
  link_->Shutdown(std::string());
  Lose();
}

void SocketEnd::SetNetworkPeer(conduit::PeerIdentity identity, EndpointClaim claim) {
  networkPeer_ = std::move(identity);
  claim_ = std::move(claim);
  // The view was given the local credentials when the end was made.
  SetViewIdentity(*networkPeer_);
}

conduit::PeerIdentity SocketEnd::Identity() const {
  if (networkPeer_) return *networkPeer_;
  conduit::PeerIdentity identity;
  identity.transport = "local";
  identity.pid = peer_.pid;
  identity.uid = static_cast<long>(peer_.uid);
  identity.gid = static_cast<long>(peer_.gid);
  identity.user = UserName(peer_.uid);
  return identity;
}

bool SocketEnd::IsConnected() { return !link_->IsLost() && ConnectionEnd::IsConnected(); }

void SocketEnd::SetServerInfo(std::vector<std::string> modules, std::string checksum) {
  serverModules_ = std::move(modules);
  checksum_ = std::move(checksum);
}

HandOverCounts SocketEnd::HandOvers() const { return link_->HandOvers(); }

}  // namespace vemra::proglibs::conduit::detail
