#include "common/stub_harness.h"

#include "common/accept_all.h"

#include <lumo/trace.h>
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/loopback.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace korvel_fuzz {

namespace conduit = vemra::proglibs::conduit;
using namespace vemra::iface::Korvel;

const std::vector<std::string>& HarnessModules() {
  static const std::vector<std::string> modules{"jobtune", "korvel", "gearhand", "pixelforms"};
  return modules;
}

void QuietReports() {
  lumo::SetReportSink([](const lumo::Report&) {});
  lumo::SetTraceSink([](const lumo::Trace&) {});
  lumo::SetTraceLevel(0);
}

namespace {

// The object's reference encoded on its owning end: this makes its stub, as
// sending it in a call would. Returns the stub.
template <class Marshaller, class I>
std::shared_ptr<conduit::IStub> MakeStub(std::shared_ptr<I> object, const std::shared_ptr<conduit::ConnectionHandler>& end,
                                         const std::shared_ptr<InterfaceBrokers>& brokers) {
  auto reference = std::make_shared<conduit::ByteStream>(4);
  Marshaller::Encode(reference, object, end, brokers);
  return end->GetStub(conduit::GetInt32(reference->Data()));
}

std::shared_ptr<conduit::IStub> MakeStubOf(int kind, const conduit::LoopbackPair& pair,
                                           const std::shared_ptr<InterfaceBrokers>& brokers) {
  switch (kind) {
    case 0: return MakeStub<PrintDeviceMarshaller>(MakeAcceptingDevice(), pair.server, brokers);
    case 1: return MakeStub<PrintDeviceClientMarshaller>(MakeAcceptingClient(), pair.client, brokers);
    case 2: return MakeStub<PrinterSuspendClientMarshaller>(MakeAcceptingSuspendClient(), pair.client, brokers);
    case 3: return MakeStub<PrinterMarshaller>(MakeAcceptingPrinter(), pair.server, brokers);
    case 4: return MakeStub<SetMarshaller>(MakeAcceptingSet(), pair.server, brokers);
    case 5: return MakeStub<SheetMarshaller>(MakeAcceptingSheet(), pair.server, brokers);
    default: return MakeStub<ProgressMonitorMarshaller>(MakeAcceptingMonitor(), pair.client, brokers);
  }
}

bool OwnedByServer(int kind) { return kind == 0 || kind == 3 || kind == 4 || kind == 5; }

// The request handed to the stub's Receive, as the runtime would.
void ServeDirectly(int kind, conduit::IStub& stub, const std::uint8_t* data, std::size_t size,
                   const std::shared_ptr<conduit::ConnectionHandler>& end) {
  try {
    std::shared_ptr<conduit::ByteStream> reply = stub.Receive(std::make_shared<conduit::ByteStream>(data, size), end);
    if (reply && reply->Size() != reply->Capacity()) {
      std::fprintf(stderr, "%s: reply of %zu bytes in a message of %zu\n", kStubNames[kind], reply->Size(),
                   reply->Capacity());
      std::abort();
    }
    if (reply) end->Free(std::move(reply));
  } catch (const std::exception&) {
    // A request that failed to decode, or an implementation's call that
    // the runtime refused: the runtime answers it with an error reply.
  }
}

// The request sent by the other end, addressed to the stub's id: the
// runtime's dispatch (module check, stub lookup, error replies) comes first.
void SendThroughRuntime(int objectId, const std::uint8_t* data, std::size_t size,
                        const std::shared_ptr<conduit::ConnectionHandler>& from) {
  std::shared_ptr<conduit::ByteStream> request = from->Allocate(static_cast<unsigned>(4 + size));
  conduit::IntMarshaller::Encode(*request, objectId);
  if (size != 0) request->Write(data, static_cast<unsigned>(size));
  try {
    std::shared_ptr<conduit::ByteStream> reply = from->Send(std::move(request), true);
    if (reply) from->Free(std::move(reply));
  } catch (const conduit::RemoteError&) {
    // The request failed on the other side and was answered with an error.
  }
}

}  // namespace

void ServeOneRequest(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const int kind = (data[0] & kKindBits) % kStubCount;
  SetCallBackMonitors((data[0] & kCallBackBit) != 0);
  {
    const conduit::LoopbackPair pair = conduit::MakeLoopbackPair(HarnessModules());
    const std::shared_ptr<conduit::ConnectionHandler>& end = OwnedByServer(kind) ? pair.server : pair.client;
    {
      const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
      const std::shared_ptr<conduit::IStub> stub = MakeStubOf(kind, pair, brokers);
      if (!stub) {
        std::fprintf(stderr, "no stub made for %s\n", kStubNames[kind]);
        std::abort();
      }
      if ((data[0] & kThroughRuntimeBit) != 0) {
        SendThroughRuntime(stub->GetObjectId(), data + 1, size - 1, end == pair.server ? pair.client : pair.server);
      } else {
        ServeDirectly(kind, *stub, data + 1, size - 1, end);
      }
    }
    pair.client->Close();
  }
  if (LiveImplementations() != 0) {
    std::fprintf(stderr, "%s: %d implementation objects outlived their connection\n", kStubNames[kind],
                 LiveImplementations());
    std::abort();
  }
}

}  // namespace korvel_fuzz
