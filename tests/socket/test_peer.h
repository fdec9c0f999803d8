// What the socket tests and their peer program (socket_peer) share: the test
// component, its methods, the stub that serves them and the connector that
// registers it.
//
// A request is [object id][module 0][method][arguments]; replies hold what
// each method says below.
#ifndef KORVEL_TESTS_SOCKET_TEST_PEER_H
#define KORVEL_TESTS_SOCKET_TEST_PEER_H

#include <vemra/proglibs/conduit/conduit.h>
#include <vemra/proglibs/conduit/settings.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace socket_test {

using namespace vemra::proglibs::conduit;

inline const std::string kComponent = "SOCKTEST";
inline const std::vector<std::string> kModules = {"socktest", "other"};
inline const std::string kChecksum = "0123456789ABCDEF";

enum Method : unsigned char {
  kEcho = 1,       // the arguments back
  kNest = 2,       // int depth, int object: depth > 0 calls kNest(depth - 1, own id) on that object of the
                   // peer; replies with the int the peer answered plus 1 (0 at depth 0)
  kBlock = 3,      // runs the stub's onBlock, then waits until `released` (at most 60 s); empty reply
  kMakeHeld = 4,   // int count: makes that many objects the peer now holds a reference to; replies count
  kLiveHeld = 5,   // replies with the number of held objects still alive in the process
  kSleep = 6,      // int milliseconds; empty reply
  kFail = 7,       // throws
  kCount = 8,      // counts the call (also one-way); empty reply
  kFlood = 9,      // int threads, int calls, int bytes, int object: that many threads each make that many
                   // calls of kSleep(0) with `bytes` more bytes on that object of the peer, at once;
                   // replies with the number of calls answered (a reply or an error reply)
};

// An object a peer holds a reference to; counts itself.
struct Held {
  static std::atomic<int>& Live() {
    static std::atomic<int> live{0};
    return live;
  }
  Held() { ++Live(); }
  ~Held() { --Live(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

inline std::shared_ptr<ByteStream> Request(ConnectionHandler& connection, int objectId, Method method,
                                           const std::vector<int>& ints = {}, const std::string& bytes = {}) {
  auto request = connection.Allocate(static_cast<unsigned>(6 + 4 * ints.size() + bytes.size()));
  IntMarshaller::Encode(*request, objectId);
  ByteMarshaller::Encode(*request, 0);
  ByteMarshaller::Encode(*request, method);
  for (const int value : ints) IntMarshaller::Encode(*request, value);
  request->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return request;
}

// `threads` threads each make `calls` calls of kSleep(0), padded to `bytes`,
// on object `target` of the peer. Returns how many were answered (with a
// reply or an error reply; a lost connection answers nothing).
inline int Flood(ConnectionHandler& connection, int target, int threads, int calls, int bytes) {
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        try {
          if (!connection.Send(Request(connection, target, kSleep, {0}, std::string(static_cast<std::size_t>(bytes), 'f')),
                               true)) {
            return;
          }
        } catch (const RemoteError&) {
          // busy: an answer all the same
        }
        ++answered;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  return answered.load();
}

inline int ReplyInt(const std::shared_ptr<ByteStream>& reply) {
  if (!reply) throw std::runtime_error("no reply: the connection was lost");
  return IntMarshaller::Decode(*reply);
}

inline std::string ReplyBytes(const std::shared_ptr<ByteStream>& reply) {
  if (!reply) throw std::runtime_error("no reply: the connection was lost");
  return std::string(reinterpret_cast<const char*>(reply->Data()), reply->Size());
}

// Serves every method above, for the root object and for callback objects alike.
class TestStub : public IStub {
 public:
  TestStub(void* object, int id, std::shared_ptr<Held> held = nullptr) : object_(object), id_(id), held_(held) {}

  int GetObjectId() override { return id_; }
  void* GetObject() override { return object_; }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int by) override { return count_ -= by; }
  bool AcceptsModule(int moduleId) override { return moduleId == 0; }

  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    request->Read(1);
    const auto method = static_cast<Method>(ByteMarshaller::Decode(*request));
    switch (method) {
      case kEcho: {
        const std::size_t size = request->Remaining();
        const unsigned char* bytes = request->Read(static_cast<unsigned>(size));
        auto reply = connection->Allocate(static_cast<unsigned>(size));
        reply->Write(bytes, static_cast<unsigned>(size));
        return reply;
      }
      case kNest: {
        const int depth = IntMarshaller::Decode(*request);
        const int target = IntMarshaller::Decode(*request);
        if (onNest) onNest(depth);
        int answer = 0;
        if (depth > 0) answer = ReplyInt(connection->Send(Request(*connection, target, kNest, {depth - 1, id_}), true)) + 1;
        return IntReply(*connection, answer);
      }
      case kBlock: {
        if (onBlock) onBlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!released && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return connection->Allocate(0);
      }
      case kMakeHeld: {
        const int count = IntMarshaller::Decode(*request);
        for (int i = 0; i < count; ++i) {
          auto held = std::make_shared<Held>();
          connection->GetOrCreateStub(held.get(), "Held", [held](void* object, int id, std::shared_ptr<ConnectionHandler>) {
            return std::make_shared<TestStub>(object, id, held);
          });
        }
        return IntReply(*connection, count);
      }
      case kLiveHeld: return IntReply(*connection, Held::Live().load());
      case kSleep: {
        std::this_thread::sleep_for(std::chrono::milliseconds(IntMarshaller::Decode(*request)));
        return connection->Allocate(0);
      }
      case kFail: throw std::runtime_error("asked to fail");
      case kCount: {
        ++counted;
        return connection->Allocate(0);
      }
      case kFlood: {
        const int threads = IntMarshaller::Decode(*request);
        const int calls = IntMarshaller::Decode(*request);
        const int bytes = IntMarshaller::Decode(*request);
        const int target = IntMarshaller::Decode(*request);
        return IntReply(*connection, Flood(*connection, target, threads, calls, bytes));
      }
    }
    return nullptr;
  }

  std::function<void(int depth)> onNest;
  std::function<void()> onBlock;
  std::atomic<bool> released{false};
  std::atomic<int> counted{0};

 private:
  static std::shared_ptr<ByteStream> IntReply(ConnectionHandler& connection, int value) {
    auto reply = connection.Allocate(4);
    IntMarshaller::Encode(*reply, value);
    return reply;
  }

  void* object_;
  int id_;
  std::shared_ptr<Held> held_;
  int count_ = 1;   // only under the runtime's table lock
};

// Registers the test component with one root stub per connection (the last
// one made is kept in `root`), and counts the connector's hooks.
class TestConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::UnregisterServerImpl;

  // Serves at `address` (set for the component in this process).
  void Register(const std::string& address, bool onCallingThread = false) {
    SetAddress(kComponent, address);
    SetProtocolChecksum(kChecksum);
    RegisterServerImpl(kComponent, onCallingThread, "TestRoot", &rootObject_,
                       [this](void* object, int id, std::shared_ptr<ConnectionHandler> connection) {
                         std::lock_guard<std::mutex> lock(mutex_);
                         // Two first requests of a connection may both ask for its root
                         // stub; the runtime keeps one, so both get the same.
                         if (root && rootConnection_.lock() == connection) return root;
                         auto stub = std::make_shared<TestStub>(object, id);
                         stub->onBlock = onBlock;
                         root = stub;
                         rootConnection_ = connection;
                         return stub;
                       },
                       kModules);
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& address,
                                             const std::vector<std::string>& modules = kModules) {
    return ConnectImpl(kComponent, address, modules);
  }

  std::shared_ptr<TestStub> Root() {
    std::lock_guard<std::mutex> lock(mutex_);
    return root;
  }

  void LogCall(std::shared_ptr<ConnectionHandler>, int) override { ++calls; }
  void Receive(std::shared_ptr<ConnectionHandler> connection) override {
    ++accepted;
    if (onReceive) onReceive(connection);
  }
  void Disconnected(std::shared_ptr<ConnectionHandler>) override { ++lost; }
  void ClientConnected() override { ++clientsConnected; }
  void Disconnected() override { ++clientsLost; }

  std::function<void()> onBlock;   // given to the root stubs made after it is set
  std::function<void(const std::shared_ptr<ConnectionHandler>&)> onReceive;   // a client connected (set before Register)
  std::atomic<int> calls{0}, accepted{0}, lost{0}, clientsConnected{0}, clientsLost{0};

 private:
  int rootObject_ = 0;
  std::mutex mutex_;
  std::shared_ptr<TestStub> root;
  std::weak_ptr<ConnectionHandler> rootConnection_;   // the connection `root` was made for
};

}  // namespace socket_test

#endif  // KORVEL_TESTS_SOCKET_TEST_PEER_H
