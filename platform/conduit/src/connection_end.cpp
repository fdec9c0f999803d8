#include "connection_end.h"

#include "end_registry.h"

#include <lumo/trace.h>

#include <unistd.h>

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <typeinfo>

namespace vemra::proglibs::conduit::detail {
namespace {

// The end whose request this thread serves (see ServingConnection).
thread_local ConnectionEnd* servingEnd = nullptr;

class ServingScope {
 public:
  explicit ServingScope(ConnectionEnd* end) : previous_(servingEnd) { servingEnd = end; }
  ~ServingScope() { servingEnd = previous_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  ConnectionEnd* const previous_;
};

DispatchResult Failure(std::string reason) { return DispatchResult{nullptr, std::move(reason)}; }

std::string ObjectName(int objectId) { return "object " + std::to_string(objectId); }

// "vemra::iface::Korvel::SetProxy" for the compiler's name of that class.
std::string Demangled(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? readable : mangled;
  std::free(readable);
  return out;
}

}  // namespace

ConnectionEnd::ConnectionEnd(bool isServer, std::vector<std::string> modules)
    : isServer_(isServer),
      modules_(std::move(modules)),
      serial_(NextEndSerial()),
      made_(std::chrono::steady_clock::now()) {
  if (modules_.size() > 256) {
    throw ProtocolError("a connection carries at most 256 modules, not " + std::to_string(modules_.size()));
  }
  {
    MutexLock lock(mutex_);
    viewIdentity_ = ConnectionEnd::Identity();
  }
  ListEnd(this);
}

ConnectionEnd::~ConnectionEnd() {
  UnlistEnd(this);
  // Nobody can reach this end any more, so the hooks about it have no one
  // to tell, except those that watch for the connection to go (peer.h):
  // for them it has gone. Only the entries go, while the members they might
  // touch still exist.
  Teardown teardown = Detach();
  std::vector<Hook> watchers;
  for (Hook& hook : teardown.hooks) {
    if (hook.alsoOnDestruction) watchers.push_back(std::move(hook));
  }
  teardown.hooks.clear();
  Finish(std::move(teardown));
  for (const Hook& hook : watchers) hook.run(nullptr);
}

bool ConnectionEnd::IsServer() { return isServer_; }

unsigned char ConnectionEnd::GetModuleId(const std::string& module) {
  for (std::size_t index = 0; index < modules_.size(); ++index) {
    if (modules_[index] == module) return static_cast<unsigned char>(index);
  }
  std::string known;
  for (const std::string& name : modules_) known += (known.empty() ? "" : ", ") + name;
  throw ProtocolError("module \"" + module + "\" is not carried by this connection (modules: " +
                      (known.empty() ? std::string("none") : known) + ")");
}

std::shared_ptr<ByteStream> ConnectionEnd::Allocate(unsigned size) {
  return std::make_shared<ByteStream>(size, FrameHeadroom());
}

void ConnectionEnd::Free(std::shared_ptr<ByteStream>) {
  // Streams are owned by their shared pointers; the last owner releases the
  // buffer. Nothing is pooled: a message is allocated once at its final size.
}

bool ConnectionEnd::IsConnected() { return !lost_.load(); }

std::shared_ptr<IStub> ConnectionEnd::GetStub(int objectId) {
  MutexLock lock(mutex_);
  if (objectId == 0) return rootStub_;
  const auto found = stubsById_.find(objectId);
  return found != stubsById_.end() ? found->second.stub : nullptr;
}

int ConnectionEnd::FreshId() {
  if (nextId_ == std::numeric_limits<int>::max()) {
    throw ProtocolError("this connection has run out of object ids");
  }
  return nextId_++;
}

std::shared_ptr<IStub> ConnectionEnd::GetOrCreateStub(void* object, const std::string& interfaceName,
                                                      const StubFactory& factory) {
  std::pair<void*, std::string> key(object, interfaceName);
  int id = 0;
  {
    MutexLock lock(mutex_);
    const auto found = idsByObject_.find(key);
    if (found != idsByObject_.end()) {
      StubEntry& entry = stubsById_.at(found->second);
      entry.stub->IncreaseReferenceCount();
      ++entry.references;
      return entry.stub;
    }
    id = FreshId();
  }
  std::shared_ptr<IStub> made = factory(object, id, shared_from_this());
  if (!made) return nullptr;
  MutexLock lock(mutex_);
  // A lost end keeps nothing: the stub lives only as long as the caller holds it.
  if (lost_) return made;
  const auto found = idsByObject_.find(key);
  if (found != idsByObject_.end()) {
    // Another thread sent the same object meanwhile: its stub stands, and this
    // send counts on it. `made` dies after the lock is released (declared first).
    StubEntry& entry = stubsById_.at(found->second);
    entry.stub->IncreaseReferenceCount();
    ++entry.references;
    return entry.stub;
  }
  stubsById_.emplace(id, StubEntry{made, key, 1});
  idsByObject_.emplace(std::move(key), id);
  return made;
}

std::shared_ptr<IProxy> ConnectionEnd::GetOrCreateProxy(int objectId, const ProxyFactory& factory) {
  {
    MutexLock lock(mutex_);
    const auto found = proxies_.find(objectId);
    if (found != proxies_.end()) {
      if (std::shared_ptr<IProxy> live = found->second.proxy.lock()) {
        live->IncreaseReferenceCount();
        ++found->second.references;
        return live;
      }
    }
  }
  // Declared before the lock: when another proxy wins the race below, `made`
  // dies after the lock is released.
  std::shared_ptr<IProxy> made = factory(objectId, shared_from_this());
  if (!made) return nullptr;
  MutexLock lock(mutex_);
  if (lost_) return made;
  ProxyEntry& entry = proxies_[objectId];
  // Another thread made a proxy for this id meanwhile: keep that one. Ours
  // gives back the one reference it stands for when it dies.
  if (std::shared_ptr<IProxy> existing = entry.proxy.lock()) return existing;
  entry.proxy = made;
  entry.references = 1;
  const IProxy& madeProxy = *made;
  entry.type = typeid(madeProxy).name();
  return made;
}

void ConnectionEnd::RemoveProxy(int objectId) {
  MutexLock lock(mutex_);
  const auto found = proxies_.find(objectId);
  if (found != proxies_.end() && found->second.proxy.expired()) proxies_.erase(found);
}

void ConnectionEnd::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                               const std::string& interfaceName) {
  if (!stub) return;
  // Declared before the lock, so they act after it is released: a report the
  // stub makes (a count below zero) reaches the sink, and a dropped stub is
  // destroyed, with no lock of the tables held.
  const lumo::HoldReports reportsAfterTheLock;
  std::shared_ptr<IStub> dropped;
  MutexLock lock(mutex_);
  const int left = stub->DecreaseReferenceCount(count);
  if (left > 0) {
    const auto listed = stubsById_.find(stub->GetObjectId());
    if (listed != stubsById_.end() && listed->second.stub == stub) listed->second.references = left;
    return;
  }
  auto entry = stubsById_.find(stub->GetObjectId());
  if (entry == stubsById_.end() || entry->second.stub != stub) {
    // A stub that names another id than the one it was made with: find it by its object.
    const auto byObject = idsByObject_.find({stub->GetObject(), interfaceName});
    entry = byObject != idsByObject_.end() ? stubsById_.find(byObject->second) : stubsById_.end();
    if (entry == stubsById_.end() || entry->second.stub != stub) return;
  }
  dropped = std::move(entry->second.stub);
  idsByObject_.erase(entry->second.key);
  stubsById_.erase(entry);
}

void ConnectionEnd::SetRoot(void* rootObject, StubFactory factory) {
  // The replaced factory is destroyed after the lock is released (declared first).
  StubFactory replaced = std::move(factory);
  MutexLock lock(mutex_);
  rootObject_ = rootObject;
  std::swap(rootFactory_, replaced);
}

void ConnectionEnd::SetCallLogger(CallLogger logger) {
  std::shared_ptr<const CallLogger> replaced =
      logger ? std::make_shared<const CallLogger>(std::move(logger)) : nullptr;
  MutexLock lock(mutex_);
  std::swap(callLogger_, replaced);
}

std::uint64_t ConnectionEnd::AddLossHook(LossHook hook, bool alsoOnDestruction) {
  if (!hook) return 0;
  {
    MutexLock lock(mutex_);
    if (!lost_) {
      const std::uint64_t number = nextHook_++;
      lossHooks_.push_back(Hook{number, std::move(hook), alsoOnDestruction});
      return number;
    }
  }
  hook(shared_from_this());
  return 0;
}

void ConnectionEnd::RemoveLossHook(std::uint64_t number) {
  LossHook removed;   // destroyed after the lock is released (declared first)
  MutexLock lock(mutex_);
  for (auto it = lossHooks_.begin(); it != lossHooks_.end(); ++it) {
    if (it->number != number) continue;
    removed = std::move(it->run);
    lossHooks_.erase(it);
    return;
  }
}

PeerIdentity ConnectionEnd::Identity() const {
  PeerIdentity identity;
  identity.transport = "in-process";
  identity.pid = getpid();
  identity.uid = static_cast<long>(geteuid());
  identity.gid = static_cast<long>(getegid());
  return identity;
}

std::shared_ptr<IStub> ConnectionEnd::RootStub() {
  void* object = nullptr;
  StubFactory factory;
  {
    MutexLock lock(mutex_);
    if (rootStub_ || !rootFactory_ || lost_) return rootStub_;
    object = rootObject_;
    factory = rootFactory_;
  }
  // Two first requests racing here may both make a stub; one is kept, so the
  // connection still has exactly one root stub.
  std::shared_ptr<IStub> made = factory(object, 0, shared_from_this());
  MutexLock lock(mutex_);
  if (rootStub_) return rootStub_;   // `made` dies after the lock is released
  if (!lost_) rootStub_ = made;
  return made;
}

DispatchResult ConnectionEnd::Dispatch(const std::shared_ptr<ByteStream>& request) {
  if (lost_) return Failure("the connection is closed");
  if (!request || request->Remaining() < 4) {
    return Failure("request of " + std::to_string(request ? request->Remaining() : 0) +
                   " bytes is too short for an object id");
  }
  const MethodKey key = PeekMethod(request->Data() + request->ReadPosition(), request->Remaining());
  const auto started = std::chrono::steady_clock::now();
  const int objectId = IntMarshaller::Decode(*request);
  DispatchResult result;
  try {
    result = Serve(objectId, request);
  } catch (const std::exception& error) {
    result = Failure(ObjectName(objectId) + " failed: " + error.what());
  } catch (...) {
    result = Failure(ObjectName(objectId) + " failed with an exception that is not a std::exception");
  }
  served_.Record(key, std::chrono::steady_clock::now() - started, result.reply == nullptr);
  return result;
}

DispatchResult ConnectionEnd::Serve(int objectId, const std::shared_ptr<ByteStream>& request) {
  std::shared_ptr<const CallLogger> logger;
  {
    MutexLock lock(mutex_);
    logger = callLogger_;
  }
  const std::shared_ptr<ConnectionEnd> self = shared_from_this();
  const ServingScope serving(self.get());
  if (logger) (*logger)(self, objectId);
  const std::shared_ptr<IStub> stub = objectId == 0 ? RootStub() : GetStub(objectId);
  if (!stub) return Failure("no object with id " + std::to_string(objectId) + " on this connection");
  if (request->Remaining() < 1) return Failure("request for " + ObjectName(objectId) + " holds no module id");
  const int moduleId = request->Data()[request->ReadPosition()];
  if (!stub->AcceptsModule(moduleId)) {
    return Failure(ObjectName(objectId) + " does not accept module " + std::to_string(moduleId));
  }
  std::shared_ptr<ByteStream> reply = stub->Receive(request, self);
  if (!reply) return Failure(ObjectName(objectId) + " gave no reply");
  if (reply->Size() != reply->Capacity()) {
    return Failure("reply of " + ObjectName(objectId) + " holds " + std::to_string(reply->Size()) + " of its " +
                   std::to_string(reply->Capacity()) + " allocated bytes");
  }
  reply->Rewind();
  return DispatchResult{std::move(reply), {}};
}

std::shared_ptr<ConnectionEnd> ConnectionEnd::Serving() {
  // The end is alive while this thread serves its request (Serve holds it).
  return servingEnd != nullptr ? servingEnd->shared_from_this() : nullptr;
}

void ConnectionEnd::SetViewIdentity(PeerIdentity identity) {
  MutexLock lock(mutex_);
  viewIdentity_ = std::move(identity);
}

ConnectionView ConnectionEnd::View() const {
  ConnectionView view;
  view.serial = serial_;
  view.server = isServer_;
  view.connected = !lost_.load();
  view.age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_);
  {
    // Only what the tables hold is read here: no stub or proxy is called or
    // kept (a proxy's entry is weak and stays unlocked).
    MutexLock lock(mutex_);
    view.peer = viewIdentity_;
    view.exported.reserve(stubsById_.size() + (rootStub_ ? 1 : 0));
    if (rootStub_) view.exported.push_back(ObjectView{0, "(root)", 1});
    for (const auto& [id, entry] : stubsById_) {
      view.exported.push_back(ObjectView{id, entry.key.second, entry.references});
    }
    view.imported.reserve(proxies_.size());
    for (const auto& [id, entry] : proxies_) {
      if (entry.proxy.expired()) continue;
      view.imported.push_back(ObjectView{id, entry.type != nullptr ? entry.type : "?", entry.references});
    }
  }
  for (ObjectView& object : view.imported) object.interfaceName = Demangled(object.interfaceName.c_str());
  const auto byId = [](const ObjectView& a, const ObjectView& b) { return a.id < b.id; };
  std::sort(view.exported.begin(), view.exported.end(), byId);
  std::sort(view.imported.begin(), view.imported.end(), byId);
  view.callsInFlight = inFlight_.Views();
  view.served = served_.Stats();
  view.handOvers = HandOvers();
  return view;
}

int ConnectionEnd::ExportedIdOf(const void* object, const std::string& interfaceName) const {
  MutexLock lock(mutex_);
  const auto found = idsByObject_.find({const_cast<void*>(object), interfaceName});
  return found != idsByObject_.end() ? found->second : 0;
}

void ConnectionEnd::CheckRequestSize(const std::shared_ptr<ByteStream>& request) {
  if (!request) throw StreamError("send of no request");
  if (request->Size() != request->Capacity()) {
    throw StreamError("request holds " + std::to_string(request->Size()) + " of its " +
                      std::to_string(request->Capacity()) + " allocated bytes");
  }
}

ConnectionEnd::Teardown ConnectionEnd::Detach() {
  Teardown teardown;
  MutexLock lock(mutex_);
  if (lost_) return teardown;
  lost_ = true;
  teardown.lostNow = true;
  teardown.stubs.reserve(stubsById_.size());
  for (auto& entry : stubsById_) teardown.stubs.push_back(std::move(entry.second.stub));
  stubsById_.clear();
  idsByObject_.clear();
  proxies_.clear();   // weak entries: clearing them runs no destructor of a proxy
  // Everything that may hold user objects leaves the end here and is destroyed
  // by Finish(), outside the lock.
  teardown.root = std::move(rootStub_);
  teardown.rootFactory = std::move(rootFactory_);
  rootFactory_ = nullptr;
  teardown.callLogger = std::move(callLogger_);
  teardown.hooks = std::move(lossHooks_);
  lossHooks_.clear();
  return teardown;
}

void ConnectionEnd::Finish(Teardown teardown) {
  if (!teardown.lostNow) return;
  teardown.stubs.clear();
  teardown.root.reset();
  teardown.rootFactory = nullptr;
  teardown.callLogger.reset();
  if (teardown.hooks.empty()) return;
  const std::shared_ptr<ConnectionEnd> self = shared_from_this();
  for (const Hook& hook : teardown.hooks) hook.run(self);
}

}  // namespace vemra::proglibs::conduit::detail
