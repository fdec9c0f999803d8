// The in-process pair: two ConnectionEnds that hand each other requests on the
// sending thread.
//
// A request is not copied: the sender has given the stream away with Send, so
// the peer reads the very bytes that were written, after a rewind (which also
// makes a second Send of the same stream read from its first byte). The reply
// travels back the same way.
#include <vemra/proglibs/conduit/capture.h>
#include <vemra/proglibs/conduit/loopback.h>

#include "connection_end.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace vemra::proglibs::conduit {
namespace detail {
namespace {

using Observer = std::function<void(const Message&)>;

class LoopbackEnd final : public ConnectionEnd {
 public:
  LoopbackEnd(bool isServer, std::vector<std::string> modules, std::shared_ptr<const Observer> observer)
      : ConnectionEnd(isServer, std::move(modules)), observer_(std::move(observer)) {}

  ~LoopbackEnd() override {
    // The client end is the server end's only way to its peer: once it is
    // gone, the connection is lost for the server end too.
    if (server_) server_->Lose();
  }

  static LoopbackPair MakePair(const std::vector<std::string>& modules, Observer observer) {
    auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    auto client = std::make_shared<LoopbackEnd>(false, modules, shared);
    auto server = std::make_shared<LoopbackEnd>(true, modules, shared);
    client->server_ = server;
    server->client_ = client;
    client->captureSerial_ = server->captureSerial_ = capture::NewConnectionSerial();
    return LoopbackPair{client, server};
  }

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override {
    CheckRequestSize(request);
    const std::shared_ptr<LoopbackEnd> peer = Peer();
    if (!peer || !IsConnected()) return nullptr;
    request->Rewind();
    Observe(*request, !IsServer(), false);
    const std::uint64_t call = CaptureRequest(*request);
    DispatchResult result = peer->Dispatch(request);
    // Closed while the peer served the request: the caller sees a lost connection.
    if (!IsConnected() || !waitForReply) return nullptr;
    if (!result.reply) {
      CaptureReply(call, capture::Kind::kErrorReply, reinterpret_cast<const unsigned char*>(result.error.data()),
                   result.error.size());
      throw RemoteError(result.error);
    }
    Observe(*result.reply, IsServer(), true);
    CaptureReply(call, capture::Kind::kReply, result.reply->Data(), result.reply->Size());
    return std::move(result.reply);
  }

  void Close() override {
    // Both ends are marked lost before anything is destroyed, so a destructor
    // that sends through either end finds the connection already gone.
    const std::shared_ptr<LoopbackEnd> peer = Peer();
    Teardown mine = Detach();
    Teardown theirs = peer ? peer->Detach() : Teardown{};
    Finish(std::move(mine));
    if (peer) peer->Finish(std::move(theirs));
  }

 private:
  std::shared_ptr<LoopbackEnd> Peer() { return server_ ? server_ : client_.lock(); }

  void Observe(const ByteStream& message, bool toServer, bool isReply) const {
    if (!observer_) return;
    Message seen;
    seen.toServer = toServer;
    seen.isReply = isReply;
    seen.bytes.assign(message.Data(), message.Data() + message.Size());
    (*observer_)(seen);
  }

  // Capture (capture.h): both ends of a pair live in this process, so each
  // message is recorded once, by the end that makes the call.
  std::uint64_t CaptureRequest(const ByteStream& request) {
    if (!capture::Enabled()) return 0;
    const std::uint64_t call = nextCall_.fetch_add(1);
    capture::Write(captureSerial_, CaptureEnd(), capture::Direction::kSent, capture::Kind::kRequest, call,
                   request.Data(), request.Size());
    return call;
  }
  void CaptureReply(std::uint64_t call, capture::Kind kind, const unsigned char* bytes, std::size_t size) {
    capture::Write(captureSerial_, CaptureEnd(), capture::Direction::kReceived, kind, call, bytes, size);
  }
  capture::End CaptureEnd() { return IsServer() ? capture::End::kServer : capture::End::kClient; }

  const std::shared_ptr<const Observer> observer_;
  std::uint32_t captureSerial_ = 0;   // set once by MakePair
  std::atomic<std::uint64_t> nextCall_{1};
  // Set once by MakePair, before either end is handed out.
  std::shared_ptr<LoopbackEnd> server_;   // on the client end
  std::weak_ptr<LoopbackEnd> client_;     // on the server end
};

}  // namespace
}  // namespace detail

LoopbackPair MakeLoopbackPair(const std::vector<std::string>& modules, std::function<void(const Message&)> observer) {
  return detail::LoopbackEnd::MakePair(modules, std::move(observer));
}

void SetRootObject(const std::shared_ptr<ConnectionHandler>& server, void* rootObject, StubFactory factory) {
  const auto end = std::dynamic_pointer_cast<detail::ConnectionEnd>(server);
  if (!end || !end->IsServer()) {
    throw ProtocolError("a root object needs the server end of a connection made by this runtime");
  }
  end->SetRoot(rootObject, std::move(factory));
}

}  // namespace vemra::proglibs::conduit
