// A connection closed in the middle of a frame: by a client while the
// server reads its request, and by a server while the client reads its
// reply. The peers here speak the socket protocol byte by byte.
#include "fault_support.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <lumo/testing.h>
#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/errors.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <thread>

namespace hardening {
namespace {

using namespace test_support;
using vemra::iface::Korvel::IPrintDevice;
namespace conduit = vemra::proglibs::conduit;

const std::vector<std::string> kModules{"korvel", "jobtune", "gearhand", "pixelforms"};   // "korvel" is module 0
constexpr std::uint64_t kChain = 0x5EED;

std::string SocketPath(const TempDir& dir) { return dir.Path() + "/test.socket"; }

int IntAt(const std::string& bytes, std::size_t at) {
  unsigned value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return static_cast<int>(value);
}

// Sends a request and answers every call back of its chain with an empty
// reply until its own reply comes; that reply's payload, or nothing.
bool CallRaw(RawSocket& socket, std::uint64_t callId, const std::string& request, std::string& reply) {
  if (!socket.Send(Frame(kRawRequest, callId, kChain, request))) return false;
  for (;;) {
    RawFrame frame;
    if (socket.Read(frame, 10s) != ReadResult::kFrame) return false;
    if (frame.kind == kRawRequest) {
      socket.Send(Frame(kRawReply, frame.callId, 0, ""));
      continue;
    }
    if (frame.kind == kRawReply && frame.callId == callId) {
      reply = frame.payload;
      return true;
    }
    return false;
  }
}

struct Cut {
  const char* name;
  std::string bytes;   // what the client sends before it closes
};

void PrintTo(const Cut& cut, std::ostream* out) { *out << cut.name; }

class CutRequest : public ::testing::TestWithParam<Cut> {};

TEST_P(CutRequest, TheServerDropsTheConnectionReleasesWhatItMadeForItAndServesOthers) {
  const TempDir dir;
  const AddressScope address(dir.Address());
  const ServerScope server;
  const lumo::testing::Capture reports;   // the server reports the broken frame

  {
    RawSocket client = RawSocket::Connect(SocketPath(dir));
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Handshake("KORVEL", kModules));
    std::string reply;
    ASSERT_TRUE(CallRaw(client, 1, RequestPayload(0, 0, I32(0)), reply));   // the root request
    ASSERT_GE(reply.size(), 4U);
    const int device = IntAt(reply, 0);
    // registerClient with a client object of id 1: the server calls it back
    // (answered above) and makes a printer for this connection.
    ASSERT_TRUE(CallRaw(client, 2, RequestPayload(device, 0, I32(2) + I32(1)), reply));
    ASSERT_EQ(reply.size(), 4U);
    EXPECT_EQ(Server().printers.Live(), 1);

    client.Send(GetParam().bytes);
    client.Close();
  }
  EXPECT_TRUE(Eventually([] { return LiveServerObjects() == 0; })) << "the printer of the broken connection stayed";

  RawSocket next = RawSocket::Connect(SocketPath(dir));
  ASSERT_TRUE(next.Connected());
  EXPECT_TRUE(next.Handshake("KORVEL", kModules)) << "the server does not serve new clients";
}

INSTANTIATE_TEST_SUITE_P(
    Cut, CutRequest,
    ::testing::Values(Cut{"InTheHeader", Header(kRawRequest, 3, kChain, 13).substr(0, 10)},
                      Cut{"InThePayload",
                          Header(kRawRequest, 3, kChain, 13) + RequestPayload(7, 0, I32(26)).substr(0, 5)},
                      Cut{"InAPayloadLargerThanTheReadBuffer",
                          Header(kRawRequest, 3, kChain, 200000) + std::string(70000, '\x5A')},
                      Cut{"AfterAHeaderOverTheFrameLimit", Header(kRawRequest, 3, kChain, 0xFFFFFFF0U)}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// A server that answers the handshake, then serves `replies` (one function
// per request, given its frame, returning the bytes to send back) and
// closes; what it does runs on its own thread.
class FakeServer {
 public:
  using Answer = std::function<std::string(const RawFrame&)>;
  FakeServer(const std::string& path, std::vector<Answer> answers)
      : listener_(path), thread_([this, answers = std::move(answers)] { Serve(answers); }) {}
  ~FakeServer() { thread_.join(); }

 private:
  void Serve(const std::vector<Answer>& answers) {
    RawSocket socket = listener_.Accept(20s);
    RawFrame hello;
    if (socket.Read(hello, 10s) != ReadResult::kFrame || hello.kind != kRawHello) return;
    socket.Send(Frame(kRawWelcome, 0, 0, WelcomePayload(kModules, "BD2C419DADE8D826E1A347CE67FAEF20")));
    for (const Answer& answer : answers) {
      RawFrame request;
      if (socket.Read(request, 10s) != ReadResult::kFrame) return;
      socket.Send(answer(request));
    }
    socket.Close();
  }
  RawListener listener_;
  std::thread thread_;
};

std::string RootReply(const RawFrame& request) {
  return Frame(kRawReply, request.callId, 0, I32(0) + Text("4.0.0"));
}

std::shared_ptr<IPrintDevice> ConnectOrNothing() {
  try {
    return IPrintDevice::Connect();
  } catch (const conduit::ConnectError&) {
    return nullptr;
  }
}

TEST(CutReply, AConnectWhoseRootReplyStopsInTheMiddleOfAFrameGivesNoDevice) {
  const TempDir dir;
  const AddressScope address(dir.Address());
  const lumo::testing::Capture reports;
  FakeServer server(SocketPath(dir), {[](const RawFrame& request) {
                      return (Header(kRawReply, request.callId, 0, 9) + I32(0)).substr(0, 28);
                    }});
  EXPECT_EQ(ConnectOrNothing(), nullptr);
}

TEST(CutReply, ACallWhoseReplyStopsInTheMiddleOfAFrameReturnsEmptyAndReleasesWhatItSent) {
  const TempDir dir;
  const AddressScope address(dir.Address());
  const lumo::testing::Capture reports;
  FakeServer server(SocketPath(dir), {RootReply, [](const RawFrame& request) {
                                        return Header(kRawReply, request.callId, 0, 4) + "\x01";
                                      }});
  std::shared_ptr<IPrintDevice> device = IPrintDevice::Connect();
  ASSERT_NE(device, nullptr);
  std::shared_ptr<vemra::iface::Korvel::IPrintDeviceClient> client = MakeQuietClient();
  const std::weak_ptr<vemra::iface::Korvel::IPrintDeviceClient> handed = client;
  EXPECT_EQ(device->registerClient(client), nullptr);
  client.reset();
  // The stub that the call made for the client object went with the connection.
  EXPECT_TRUE(Eventually([&] { return handed.expired(); }));
}

}  // namespace
}  // namespace hardening
