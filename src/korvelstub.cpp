// The stubs: the owner's side of every object made known to the other side.
//
// StubCall reads the header of a request, gives the request back once the
// arguments are decoded and builds the reply; ServeRelease and
// ServeRootRequest are the two requests that are not methods of an
// interface. The generated members add one switch and one handler per method.
#include <vemra/iface/korvel/data_marshallers.h>
#include <vemra/iface/korvel/reference_marshallers.h>
#include <vemra/iface/korvel/stubs.h>

#include "report.h"
#include "version.h"

#include <utility>

namespace vemra::iface::Korvel::detail {

namespace {
const std::string kModuleName("korvel");
}  // namespace

StubCall::StubCall(std::shared_ptr<conduit::ByteStream> request, std::shared_ptr<conduit::ConnectionHandler> connection,
                   const std::shared_ptr<InterfaceBrokers>& brokers)
    : request_(std::move(request)), connection_(std::move(connection)), wire_{connection_, brokers} {
  request_->Read(1);   // the module id: the runtime has already routed the request here
  methodId_ = conduit::GetInt32(request_->Read(4));
}

void StubCall::ArgumentsDecoded() { connection_->Free(request_); }

std::shared_ptr<conduit::ByteStream> StubCall::EmptyReply() const { return connection_->Allocate(0); }

std::shared_ptr<conduit::ByteStream> StubCall::Complete(std::shared_ptr<conduit::ByteStream> reply) {
  if (reply->Size() != reply->Capacity()) return nullptr;
  return reply;
}

unsigned char KorvelModuleId(conduit::ConnectionHandler& connection) { return connection.GetModuleId(kModuleName); }

std::shared_ptr<conduit::ByteStream> ServeRelease(StubCall& call, const std::shared_ptr<conduit::IStub>& self,
                                                  conduit::ConnectionHandler& ownConnection,
                                                  const std::string& interfaceName) {
  const int count = conduit::IntMarshaller::Decode(call.Request());
  ownConnection.DecreaseStubReferenceCount(self, count, interfaceName);
  std::shared_ptr<conduit::ByteStream> reply = call.EmptyReply();
  call.ArgumentsDecoded();
  return reply;
}

}  // namespace vemra::iface::Korvel::detail

namespace vemra::iface::Korvel {

namespace {

// The root request (id 0): a reference to the server's own implementation and
// the interface version, so that the client can check it speaks the same one.
std::shared_ptr<conduit::ByteStream> ServeRootRequest(const std::shared_ptr<IPrintDevice>& device,
                                                      detail::StubCall& call) {
  std::shared_ptr<conduit::ByteStream> reply = call.Connection()->Allocate(static_cast<unsigned>(
      PrintDeviceMarshaller::SizeOf(device) + conduit::StringMarshaller::SizeOf(InterfaceVersion)));
  call.ArgumentsDecoded();
  PrintDeviceMarshaller::Encode(*reply, device, call.Wire());
  conduit::StringMarshaller::Encode(*reply, InterfaceVersion);
  return detail::StubCall::Complete(std::move(reply));
}

}  // namespace

}  // namespace vemra::iface::Korvel

// Generated: the stubs' members and their method handlers.
#include "korvelstub.inc"
