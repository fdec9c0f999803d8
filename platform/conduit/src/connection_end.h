// ConnectionEnd: what every transport's connection end has in common.
//
// Internal to the runtime. It holds the module list, the stub and proxy tables
// with their counting rules, the root object of a server end, and the serving
// of one request (Dispatch). A transport derives from it and adds only how
// bytes travel: Send and Close, framing, threads and I/O.
//
// Extension points for a transport:
//   - Send(request, waitForReply) and Close(): pure virtual here. Send should
//     check the request with CheckRequestSize() first; Close() should call
//     Lose() (or Detach()/Finish() when two ends go down together).
//   - FrameHeadroom(): spare bytes that Allocate() reserves in front of every
//     message, so that a frame header and the message can leave in one write.
//   - Dispatch(request): call it for every request that arrives from the
//     peer, on a thread that holds no lock of the end; it returns the reply or
//     the reason for an error reply. The object id and the module byte are
//     read from `request`, which must be positioned at the object id.
//   - Lose(): call it once the connection is gone (peer closed, I/O error,
//     malformed frame). It marks the end lost, empties the tables and runs the
//     loss hooks; repeated calls do nothing.
//
// Locking: one mutex guards the tables and the settings below. It is never
// held while a factory, a stub's Receive, a logger, a hook or the destructor of
// a stub or proxy runs; entries leave the tables under the lock and are
// destroyed after it is released, because their destructors may call back
// into the tables. A stub's count operations run only under the lock.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_CONNECTION_END_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_CONNECTION_END_H

#include "end_stats.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/connection.h>
#include <vemra/proglibs/conduit/runtime_view.h>
#include <vemra/proglibs/conduit/peer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// The outcome of serving one request: a reply, or the reason why there is none.
struct DispatchResult {
  std::shared_ptr<ByteStream> reply;
  std::string error;   // set exactly when reply is empty
};

class ConnectionEnd : public ConnectionHandler, public std::enable_shared_from_this<ConnectionEnd> {
 public:
  // Runs before each request this end serves, with the end and the target id.
  using CallLogger = std::function<void(const std::shared_ptr<ConnectionHandler>& end, int objectId)>;
  // Runs once when the end is lost, after its tables were emptied.
  using LossHook = std::function<void(const std::shared_ptr<ConnectionHandler>& end)>;

  ~ConnectionEnd() override;
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;

  bool IsServer() override;
  unsigned char GetModuleId(const std::string& module) override;
  std::shared_ptr<ByteStream> Allocate(unsigned size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                         const StubFactory& factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, const ProxyFactory& factory) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count, const std::string& interfaceName) override;
  bool IsConnected() override;

  // Requests for object id 0 reach a stub that `factory` makes for
  // `rootObject`, once per connection, on the first such request. Replaces an
  // earlier setting; a root stub already made stays.
  void SetRoot(void* rootObject, StubFactory factory);
  void SetCallLogger(CallLogger logger);
  // Adds a hook for the loss of this end; runs it at once (on the calling
  // thread) when the end is already lost. Returns its number, for
  // RemoveLossHook (0 when it ran at once). A hook `alsoOnDestruction` also
  // runs (with an empty end) when the end is destroyed without being lost.
  std::uint64_t AddLossHook(LossHook hook, bool alsoOnDestruction = false) EXCLUDES(mutex_);
  // Takes a hook away before it runs; nothing when it ran or is running.
  void RemoveLossHook(std::uint64_t number) EXCLUDES(mutex_);

  // Who is at the other end (peer.h); the in-process pair's peer is this process.
  virtual conduit::PeerIdentity Identity() const;

  const std::vector<std::string>& Modules() const { return modules_; }

  // ---- the runtime's view (runtime_view.h)
  std::uint64_t Serial() const { return serial_; }
  // Copies the tables and figures; takes the table lock. Touches nothing of
  // a derived class, so the registry may call it until this base's
  // destructor has begun.
  ConnectionView View() const EXCLUDES(mutex_);
  int ExportedIdOf(const void* object, const std::string& interfaceName) const EXCLUDES(mutex_);
  const MethodTable& Served() const { return served_; }
  // The end whose request the calling thread serves now, if any.
  static std::shared_ptr<ConnectionEnd> Serving();

 protected:
  // The peer's identity as the view shows it; a transport sets it once it
  // knows (the in-process pair's is this process, from the start).
  void SetViewIdentity(PeerIdentity identity) EXCLUDES(mutex_);
  // The calls of this end that wait for replies, for a transport to list them in.
  CallsInFlight& InFlight() { return inFlight_; }

  // ProtocolError when the list has more names than a module byte can number.
  ConnectionEnd(bool isServer, std::vector<std::string> modules);

  virtual std::size_t FrameHeadroom() const { return 0; }
  // What the transport's threads handed each other (runtime_view.h); none
  // for a transport whose calls run on the caller's thread.
  virtual HandOverCounts HandOvers() const { return {}; }

  DispatchResult Dispatch(const std::shared_ptr<ByteStream>& request);

  // StreamError when the request is missing or its size differs from what was
  // allocated for it.
  static void CheckRequestSize(const std::shared_ptr<ByteStream>& request);

  struct Hook {
    std::uint64_t number = 0;
    LossHook run;
    bool alsoOnDestruction = false;
  };
  // What a lost end still has to destroy and to run, taken out of the tables.
  struct Teardown {
    bool lostNow = false;   // false: the end was already lost, nothing to do
    std::vector<std::shared_ptr<IStub>> stubs;
    std::shared_ptr<IStub> root;
    StubFactory rootFactory;
    std::shared_ptr<const CallLogger> callLogger;
    std::vector<Hook> hooks;
  };
  // Marks the end lost and takes its tables; under the lock, runs no user code.
  Teardown Detach() EXCLUDES(mutex_);
  // Destroys what Detach() took and runs the hooks; call with no lock held.
  void Finish(Teardown teardown);
  void Lose() { Finish(Detach()); }

 private:
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    std::pair<void*, std::string> key;
    int references = 1;   // mirrors the stub's count, for the view: it starts at the one reference sent
  };
  struct ProxyEntry {
    std::weak_ptr<IProxy> proxy;
    int references = 1;   // the references the live proxy stands for, for the view
    const char* type = nullptr;   // the proxy's class, as the compiler names it
  };

  std::shared_ptr<IStub> RootStub();
  DispatchResult Serve(int objectId, const std::shared_ptr<ByteStream>& request);
  int FreshId() REQUIRES(mutex_);

  const bool isServer_;
  const std::vector<std::string> modules_;

  mutable Mutex mutex_;
  std::atomic<bool> lost_{false};
  int nextId_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<int, StubEntry> stubsById_ GUARDED_BY(mutex_);
  std::map<std::pair<void*, std::string>, int> idsByObject_ GUARDED_BY(mutex_);
  std::unordered_map<int, ProxyEntry> proxies_ GUARDED_BY(mutex_);
  void* rootObject_ GUARDED_BY(mutex_) = nullptr;
  StubFactory rootFactory_ GUARDED_BY(mutex_);
  std::shared_ptr<IStub> rootStub_ GUARDED_BY(mutex_);
  std::shared_ptr<const CallLogger> callLogger_ GUARDED_BY(mutex_);
  std::vector<Hook> lossHooks_ GUARDED_BY(mutex_);
  std::uint64_t nextHook_ GUARDED_BY(mutex_) = 1;

  // ---- for the view
  const std::uint64_t serial_;
  const std::chrono::steady_clock::time_point made_;
  PeerIdentity viewIdentity_ GUARDED_BY(mutex_);
  MethodTable served_;
  CallsInFlight inFlight_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_CONNECTION_END_H
