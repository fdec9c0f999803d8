// The proxies: the caller's side of every remote object.
//
// ProxyCore does what every proxy method does (one exactly sized request,
// the header, the send and the wait, the reply given back) and the release
// that every proxy sends when it dies; the generated members add the
// arguments and, for the three methods with a result, its decoding.
#include <vemra/iface/korvel/data_marshallers.h>
#include <vemra/iface/korvel/proxies.h>
#include <vemra/iface/korvel/reference_marshallers.h>

#include "report.h"

#include <utility>

namespace vemra::iface::Korvel::detail {

namespace {
const std::string kModuleName("korvel");
}  // namespace

ProxyCore::ProxyCore(int objectId, std::shared_ptr<conduit::ConnectionHandler> connection,
                     std::shared_ptr<InterfaceBrokers> brokers)
    : objectId_(objectId),
      connection_(std::move(connection)),
      brokers_(std::move(brokers)),
      moduleId_(connection_->GetModuleId(kModuleName)) {}

ProxyCore::~ProxyCore() = default;

std::shared_ptr<conduit::ByteStream> ProxyCore::Request(int methodId, int argumentsSize) const {
  std::shared_ptr<conduit::ByteStream> request =
      connection_->Allocate(static_cast<unsigned>(kRequestHeaderSize + argumentsSize));
  conduit::IntMarshaller::Encode(*request, objectId_);
  conduit::ByteMarshaller::Encode(*request, moduleId_);
  conduit::IntMarshaller::Encode(*request, methodId);
  return request;
}

std::shared_ptr<conduit::ByteStream> ProxyCore::Send(std::shared_ptr<conduit::ByteStream> request) const {
  return connection_->Send(std::move(request), true);
}

void ProxyCore::SendWithoutResult(std::shared_ptr<conduit::ByteStream> request) const {
  Free(Send(std::move(request)));
}

void ProxyCore::Free(std::shared_ptr<conduit::ByteStream> reply) const {
  if (reply) connection_->Free(std::move(reply));
}

void ProxyCore::IncreaseReferenceCount() {
  const std::lock_guard<std::mutex> lock(countLock_);
  ++referenceCount_;
}

void ProxyCore::Release(int releaseId) {
  std::shared_ptr<conduit::ByteStream> request = Request(releaseId, conduit::IntMarshaller::SizeOf(referenceCount_));
  conduit::IntMarshaller::Encode(*request, referenceCount_);
  SendWithoutResult(std::move(request));
  connection_->RemoveProxy(objectId_);
}

void ProxyCore::RemoveFromTableQuietly() noexcept {
  try {
    connection_->RemoveProxy(objectId_);
  } catch (...) {
    // The proxy is being destroyed: there is nobody left to tell.
  }
}

}  // namespace vemra::iface::Korvel::detail

// Generated: the interfaces' destructors and the proxies' members.
#include "korvelproxy.inc"
