// A hostile client on a raw socket: each kind of bad input is reported and
// answered with an error or a closed connection, and the server goes on
// serving a well-behaved client.
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <lumo/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace socket_test {
namespace {

using namespace test_support;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A request to the test component: [object id][module 0][method][arguments].
std::string TestRequest(int objectId, Method method, const std::string& arguments = {}) {
  return RequestPayload(objectId, 0, std::string(1, static_cast<char>(method)) + arguments);
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    SocketSettings settings = GetSocketSettings();
    settings.handshakeTimeout = 300ms;
    settings.reportBurst = 1000;   // every case's report is looked for, many from one place
    SetSocketSettings(settings);
    server->Register(dir.Address());
    // Another spelling of the path: reached over the socket, not in process.
    wellBehaved = client->Connect("unix:" + dir.Path() + "/./test.socket");
  }
  void TearDown() override {
    server->UnregisterServerImpl();
    SetSocketSettings(SocketSettings{});
  }

  std::string SocketPath() const { return dir.Path() + "/test.socket"; }

  // The server still answers a well-behaved client.
  void ExpectStillServing() {
    EXPECT_EQ(ReplyBytes(wellBehaved->Send(Request(*wellBehaved, 0, kEcho, {}, "fine"), true)), "fine");
  }

  // A report of the transport naming this process as the peer and `reason`.
  ::testing::AssertionResult Reported(const std::string& reason) {
    // The raw client is part of this process too, so the peer the server names is our own pid.
    const std::string peer = "client pid " + std::to_string(getpid());
    // The client can see its answer or the close before the report is made, so the reports are
    // looked through again each millisecond, for up to 10 seconds.
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      for (const lumo::Report& report : capture.reports()) {
        if (report.severity == 2 && report.component == "CONDUIT" &&
            report.text.find(peer) != std::string::npos && report.text.find(reason) != std::string::npos) {
          return ::testing::AssertionSuccess();
        }
      }
    }
    // Lists all that was reported, so that a reason with changed wording can be told from one that
    // never came.
    std::string seen;
    for (const lumo::Report& report : capture.reports()) seen += "\n  " + report.component + ": " + report.text;
    return ::testing::AssertionFailure() << "no report naming \"" << reason << "\"; reports:" << seen;
  }

  // Declared first, so it is in place before the connectors exist and still there while they are
  // destroyed.
  lumo::testing::Capture capture;
  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
  std::shared_ptr<ConnectionHandler> wellBehaved;
};

TEST_F(HostileClient, GetsABadHandshakeRefusedOrDropped) {
  const struct {
    const char* what;
    std::string bytes;
    bool refused;         // answered with a refusal before the close
    const char* reason;   // in the refusal and in the report
  } cases[] = {
      {"garbage", Frame(kRawHello, 0, 0, "not a hello at all"), false, "wrong magic number"},
      {"truncated hello", Frame(kRawHello, 0, 0, U32(kRawMagic) + U32(1) + U32(1000) + "KOR"), false,
       "malformed hello"},
      {"request before the handshake", Frame(kRawRequest, 1, 0, TestRequest(0, kEcho)), false,
       "instead of a hello"},
      {"unknown frame kind", Header(200, 0, 0, 0), false, "unknown frame kind 200"},
      {"oversized hello", Header(kRawHello, 0, 0, 1u << 20), false, "exceeds the limit"},
      {"another runtime version", Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules, 9)), true,
       "runtime protocol version 9"},
      {"another component", Frame(kRawHello, 0, 0, HelloPayload("OTHER", kModules)), true,
       "not of OTHER"},
      {"a module not served", Frame(kRawHello, 0, 0, HelloPayload(kComponent, {"socktest", "nope"})), true,
       "module \"nope\" is not served"},
      {"silence", "", false, "no handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket hostile = RawSocket::Connect(SocketPath());
    ASSERT_TRUE(hostile.Connected());
    hostile.Send(c.bytes);
    RawFrame answer;
    ReadResult result = hostile.Read(answer);
    if (c.refused) {
      ASSERT_EQ(result, ReadResult::kFrame);
      EXPECT_EQ(answer.kind, kRawRefusal);
      EXPECT_THAT(answer.payload, HasSubstr(c.reason));
      result = hostile.Read(answer);
    }
    EXPECT_EQ(result, ReadResult::kClosed) << "the connection stayed open";
    EXPECT_TRUE(Reported(c.reason));
    ExpectStillServing();
  }
}

TEST_F(HostileClient, GetsItsConnectionClosedForABrokenFrame) {
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"unknown frame kind", Frame(99, 1, 0, TestRequest(0, kEcho)), "unknown frame kind 99"},
      {"a length past the limit", Header(kRawRequest, 1, 0, 0xFFFFFFF0u) + "abc", "exceeds the limit"},
      {"reserved bytes set", Header(kRawRequest, 1, 0, 0).replace(6, 1, 1, '\x01'), "reserved bytes"},
      {"a truncated frame", Header(kRawRequest, 1, 0, 1000) + std::string(10, 'x'), "middle of a frame"},
      {"a large truncated frame", Header(kRawRequest, 1, 0, 50u << 20) + std::string(200000, 'x'),
       "middle of a frame"},
      {"a reply nobody waits for", Frame(kRawReply, 77, 0, ""), "reply to call 77"},
      {"a second hello", Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)), "unexpected hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket hostile = RawSocket::Connect(SocketPath());
    ASSERT_TRUE(hostile.Handshake(kComponent, kModules));
    hostile.Send(c.bytes);
    hostile.CloseWriting();
    RawFrame answer;
    EXPECT_EQ(hostile.Read(answer), ReadResult::kClosed) << "the connection stayed open";
    EXPECT_TRUE(Reported(c.reason));
    ExpectStillServing();
  }
}

TEST_F(HostileClient, GetsAnErrorReplyForABadRequestAndStaysConnected) {
  const struct {
    const char* what;
    std::string payload;
    const char* reason;
  } cases[] = {
      {"an unknown object", TestRequest(4242, kEcho), "no object with id 4242"},
      {"no object id", std::string("\x01\x02", 2), "too short for an object id"},
      {"arguments that do not decode", TestRequest(0, kNest, U32(3)), "read of 4 bytes"},
      {"a module the object does not accept", U32(0) + std::string("\x05\x01", 2), "does not accept module 5"},
  };
  RawSocket hostile = RawSocket::Connect(SocketPath());
  ASSERT_TRUE(hostile.Handshake(kComponent, kModules));
  std::uint64_t call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostile.Send(Frame(kRawRequest, ++call, 0, c.payload));
    RawFrame answer;
    ASSERT_EQ(hostile.Read(answer), ReadResult::kFrame);
    EXPECT_EQ(answer.kind, kRawError);
    EXPECT_EQ(answer.callId, call);
    EXPECT_THAT(answer.payload, HasSubstr(c.reason));
    EXPECT_TRUE(Reported(c.reason));
  }
  hostile.Send(Frame(kRawRequest, ++call, 0, TestRequest(0, kEcho, "ok")));
  RawFrame answer;
  ASSERT_EQ(hostile.Read(answer), ReadResult::kFrame);
  EXPECT_EQ(answer.kind, kRawReply);
  EXPECT_EQ(answer.payload, "ok") << "the connection of the failed requests no longer serves";
  ExpectStillServing();
}

TEST_F(HostileClient, ThatStopsReadingBeforeItsReplyRaisesNoSignal) {
  RawSocket deaf = RawSocket::Connect(SocketPath());
  ASSERT_TRUE(deaf.Handshake(kComponent, kModules));
  deaf.Send(Frame(kRawRequest, 1, 0, TestRequest(0, kSleep, U32(50))));
  // The reply goes to a socket that reads no more: the write fails, and would
  // raise SIGPIPE (and end this process) unless it says not to.
  deaf.CloseReading();
  std::this_thread::sleep_for(100ms);
  ExpectStillServing();
}

TEST_F(HostileClient, IsServedWhenItPipelinesRequestsBehindItsHello) {
  RawSocket eager = RawSocket::Connect(SocketPath());
  std::string bytes = Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules));
  for (std::uint64_t call = 1; call <= 3; ++call) bytes += Frame(kRawRequest, call, 0, TestRequest(0, kEcho, "x"));
  eager.Send(bytes);
  RawFrame answer;
  ASSERT_EQ(eager.Read(answer), ReadResult::kFrame);
  EXPECT_EQ(answer.kind, kRawWelcome);
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(eager.Read(answer), ReadResult::kFrame);
    EXPECT_EQ(answer.kind, kRawReply);
    answered.insert(answer.callId);
  }
  EXPECT_EQ(answered, (std::set<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace socket_test
