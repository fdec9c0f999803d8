// What the remote tests share: a connected in-process pair with both sides'
// brokers and a record of every message that crossed, a connection that
// records what is asked of it, byte builders and sample values.
#ifndef KORVEL_TESTS_REMOTE_SUPPORT_H
#define KORVEL_TESTS_REMOTE_SUPPORT_H

#include "common/samples.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/loopback.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace remote_test {

namespace conduit = vemra::proglibs::conduit;
using namespace vemra::iface::Korvel;
using Bytes = std::vector<unsigned char>;

// "korvel" is not first, so that a module byte of 0 would show.
inline const std::vector<std::string> kModules{"jobtune", "korvel", "gearhand", "pixelforms"};
inline constexpr unsigned char kKorvelModule = 1;

// A connected pair. Closes the connection when destroyed, which drops both
// tables (stubs hold their connection, so only a loss ends them).
class RemotePair {
 public:
  RemotePair();
  ~RemotePair();
  RemotePair(const RemotePair&) = delete;
  RemotePair& operator=(const RemotePair&) = delete;

  std::shared_ptr<conduit::ConnectionHandler> client, server;
  std::shared_ptr<InterfaceBrokers> clientBrokers = MakeInterfaceBrokers();
  std::shared_ptr<InterfaceBrokers> serverBrokers = MakeInterfaceBrokers();

  std::vector<conduit::Message> Messages() const;
  std::vector<conduit::Message> Requests() const;   // without the replies
  void ClearMessages();

  // The other side's proxy of a local object: its reference is encoded by
  // the owning side and decoded by the other, as a call would.
  template <class Marshaller, class I>
  std::shared_ptr<I> ToServer(const std::shared_ptr<I>& clientObject) {
    return Marshaller::Decode(Encode<Marshaller>(clientObject, client, clientBrokers), server, serverBrokers);
  }
  template <class Marshaller, class I>
  std::shared_ptr<I> ToClient(const std::shared_ptr<I>& serverObject) {
    return Marshaller::Decode(Encode<Marshaller>(serverObject, server, serverBrokers), client, clientBrokers);
  }

  // Makes the server end answer id 0 for `device` and connects to it the way
  // the connector does: the root request, then reference and version.
  std::shared_ptr<IPrintDevice> ConnectRoot(const std::shared_ptr<IPrintDevice>& device);

  template <class Marshaller, class I>
  static std::shared_ptr<conduit::ByteStream> Encode(const std::shared_ptr<I>& object,
                                                     const std::shared_ptr<conduit::ConnectionHandler>& connection,
                                                     const std::shared_ptr<InterfaceBrokers>& brokers) {
    auto stream = std::make_shared<conduit::ByteStream>(4);
    Marshaller::Encode(stream, object, connection, brokers);
    return std::make_shared<conduit::ByteStream>(stream->Data(), stream->Size());
  }

 private:
  struct Log {
    mutable std::mutex lock;
    std::vector<conduit::Message> messages;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A connection end that forwards to another and records, in order, what was
// asked of it ("Allocate 13", "Send 13", "Free", "RemoveProxy 4", ...).
class RecordingConnection : public conduit::ConnectionHandler {
 public:
  explicit RecordingConnection(std::shared_ptr<conduit::ConnectionHandler> inner) : inner_(std::move(inner)) {}

  std::vector<std::string> Events() const;
  void Note(const std::string& event);

  bool IsServer() override { return inner_->IsServer(); }
  unsigned char GetModuleId(const std::string& module) override { return inner_->GetModuleId(module); }
  std::shared_ptr<conduit::ByteStream> Allocate(unsigned size) override;
  std::shared_ptr<conduit::ByteStream> Send(std::shared_ptr<conduit::ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<conduit::ByteStream> stream) override;
  std::shared_ptr<conduit::IStub> GetStub(int objectId) override { return inner_->GetStub(objectId); }
  std::shared_ptr<conduit::IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                                  const conduit::StubFactory& factory) override {
    return inner_->GetOrCreateStub(object, interfaceName, factory);
  }
  std::shared_ptr<conduit::IProxy> GetOrCreateProxy(int objectId, const conduit::ProxyFactory& factory) override {
    return inner_->GetOrCreateProxy(objectId, factory);
  }
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<conduit::IStub> stub, int count,
                                  const std::string& interfaceName) override;
  bool IsConnected() override { return inner_->IsConnected(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<conduit::ConnectionHandler> inner_;
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

// ---- bytes

void AppendInt(Bytes& bytes, int value);
void AppendString(Bytes& bytes, const std::string& text);
Bytes Header(int objectId, int methodId, unsigned char module = kKorvelModule);
// The bytes a marshaller's nested form writes for `value`.
template <class Marshaller, class T>
Bytes EncodedBytes(const T& value) {
  const std::shared_ptr<conduit::ConnectionHandler> noConnection;
  const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  conduit::ByteStream stream(static_cast<std::size_t>(Marshaller::SizeOf(value)));
  Marshaller::Encode(stream, value, WireContext{noConnection, brokers});
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}
// The id written by a reference at `offset` of a message.
int IdAt(const Bytes& bytes, std::size_t offset);
// A request to hand straight to a stub's Receive: module byte and method id.
std::shared_ptr<conduit::ByteStream> StubRequest(int methodId, const Bytes& arguments = {});

// ---- sample values (shared with the fuzz seeds and the load test): every
// field that a mistake could lose is set to something other than its default.

using korvel_fuzz::SampleActions;
using korvel_fuzz::SampleCompleteResult;
using korvel_fuzz::SampleContradictions;
using korvel_fuzz::SampleMediaAttributes;
using korvel_fuzz::SamplePageAttributes;
using korvel_fuzz::SampleSetAttributes;
using korvel_fuzz::SampleSheetAttributes;

}  // namespace remote_test

#endif  // KORVEL_TESTS_REMOTE_SUPPORT_H
