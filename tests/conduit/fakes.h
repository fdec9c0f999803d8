// Stubs and proxies for exercising the runtime without generated code.
#ifndef KORVEL_TESTS_CONDUIT_FAKES_H
#define KORVEL_TESTS_CONDUIT_FAKES_H

#include <vemra/proglibs/conduit/conduit.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace conduit_test {

using vemra::proglibs::conduit::ByteStream;
using vemra::proglibs::conduit::ConnectionHandler;
using vemra::proglibs::conduit::IProxy;
using vemra::proglibs::conduit::IStub;

// A stub whose Receive runs `onReceive` on the rest of the request (after the
// module byte). By default it answers with an empty message.
class FakeStub : public IStub {
 public:
  using Handler = std::function<std::shared_ptr<ByteStream>(ByteStream& request,
                                                            const std::shared_ptr<ConnectionHandler>& connection)>;

  FakeStub(void* object, int id) : object_(object), id_(id) {}
  ~FakeStub() override {
    if (destroyed) *destroyed = true;
  }

  int GetObjectId() override { return id_; }
  void* GetObject() override { return object_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    ++receives;
    request->Read(1);
    if (onReceive) return onReceive(*request, connection);
    return connection->Allocate(0);
  }
  // Plain int on purpose: the runtime promises to call these only under its
  // table lock, so concurrent tests catch a missing lock (under a sanitizer).
  void IncreaseReferenceCount() override { ++count; }
  int DecreaseReferenceCount(int by) override {
    count -= by;
    if (onDecrease) onDecrease(count);
    return count;
  }
  bool AcceptsModule(int moduleId) override { return acceptedModule < 0 || moduleId == acceptedModule; }

  int count = 1;
  int acceptedModule = -1;   // -1: every module
  std::atomic<int> receives{0};
  Handler onReceive;
  std::function<void(int count)> onDecrease;   // runs under the table lock, as the count operations do
  std::shared_ptr<bool> destroyed;

 private:
  void* object_;
  int id_;
};

// A proxy that, like a real one, takes itself out of its connection's table
// when it dies (unless `removeOnDestroy` is false, to stage a late removal).
class FakeProxy : public IProxy {
 public:
  FakeProxy(int id, std::shared_ptr<ConnectionHandler> connection) : id_(id), connection_(std::move(connection)) {}
  ~FakeProxy() override {
    if (removeOnDestroy && connection_) connection_->RemoveProxy(id_);
    if (destroyed) ++*destroyed;
  }
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override { ++count; }

  std::atomic<int> count{1};
  bool removeOnDestroy = true;
  std::shared_ptr<std::atomic<int>> destroyed;

 private:
  int id_;
  std::shared_ptr<ConnectionHandler> connection_;
};

// Request header: object id, module id, then a 4-byte payload.
inline std::shared_ptr<ByteStream> MakeRequest(ConnectionHandler& connection, int objectId, unsigned char moduleId = 0,
                                               int payload = 0) {
  auto request = connection.Allocate(9);
  vemra::proglibs::conduit::IntMarshaller::Encode(*request, objectId);
  vemra::proglibs::conduit::ByteMarshaller::Encode(*request, moduleId);
  vemra::proglibs::conduit::IntMarshaller::Encode(*request, payload);
  return request;
}

inline vemra::proglibs::conduit::StubFactory FakeStubFactory(std::atomic<int>* made = nullptr,
                                                             FakeStub::Handler handler = {}) {
  return [made, handler](void* object, int id, std::shared_ptr<ConnectionHandler>) {
    if (made) ++*made;
    auto stub = std::make_shared<FakeStub>(object, id);
    stub->onReceive = handler;
    return stub;
  };
}

inline vemra::proglibs::conduit::ProxyFactory FakeProxyFactory(std::atomic<int>* made = nullptr) {
  return [made](int id, std::shared_ptr<ConnectionHandler> connection) {
    if (made) ++*made;
    return std::make_shared<FakeProxy>(id, std::move(connection));
  };
}

}  // namespace conduit_test

#endif  // KORVEL_TESTS_CONDUIT_FAKES_H
