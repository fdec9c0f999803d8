// korvel-inspect: decoding single messages (whole, damaged, unknown) and a
// capture of a real session between the simulator and the job client.
#include "in_process.h"
#include "support/process.h"

#include "decoder/message.h"
#include "submit/job_runner.h"
#include "submit/operator.h"

#include <vemra/proglibs/conduit/capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <unistd.h>

namespace {

using namespace test_support;
using namespace tools_test;
using namespace vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;
using ::testing::HasSubstr;
using ::testing::Not;
using decoder::Bytes;

const std::string kInspect = KORVEL_INSPECT_PATH;

// The stream is sized up front as a 9-byte header (4 object id, 1 zero, 4 method id) plus
// `argumentSize`, and all of it is copied out. So `argumentSize` must equal what `arguments`
// writes.
Bytes Request(int objectId, int methodId, const std::function<void(conduit::ByteStream&)>& arguments = {},
              std::size_t argumentSize = 0) {
  conduit::ByteStream stream(9 + argumentSize);
  conduit::IntMarshaller::Encode(stream, objectId);
  conduit::ByteMarshaller::Encode(stream, 0);
  conduit::IntMarshaller::Encode(stream, methodId);
  if (arguments) arguments(stream);
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// openSet(ProgressMonitor#5, a SetAttributes with set size 3 and output "stacker").
Bytes OpenSetRequest() {
  SetAttributes attributes;
  attributes.setSetSize(3);
  attributes.setOutputLocation("stacker");
  // The message is only built, not sent, so null pointers take the place of a connection and its
  // brokers in the wire context.
  const std::shared_ptr<conduit::ConnectionHandler> none;
  const std::shared_ptr<InterfaceBrokers> noBrokers;
  const WireContext wire{none, noBrokers};
  return Request(
      2, 19,
      [&](conduit::ByteStream& s) {
        conduit::IntMarshaller::Encode(s, 5);
        SetAttributesMarshaller::Encode(s, attributes, wire);
      },
      4 + static_cast<std::size_t>(SetAttributesMarshaller::SizeOf(attributes)));
}

std::string Hex(const Bytes& bytes) { return decoder::HexText(bytes); }

TEST(DecodingAMessage, NamesTheMethodAndShowsEveryArgumentInItsTextForm) {
  const auto decoded = decoder::DecodeRequest(OpenSetRequest());
  EXPECT_TRUE(decoded.problem.empty()) << decoded.problem;
  const std::string text = decoder::RequestText(decoded);
  EXPECT_THAT(text, HasSubstr("Printer#2.openSet(progressMonitor=ProgressMonitor#5, setAttributes=SetAttributes; "
                              "set_size=3; first_set_of_copy_set=0;"));
  EXPECT_THAT(text, HasSubstr("output_location=stacker;"));
}

TEST(DecodingAMessage, ShowsEachKindOfRequestAndItsFaults) {
  Bytes damaged = OpenSetRequest();
  damaged.resize(damaged.size() - 3);   // the record's last field cut short
  Bytes trailing = Request(1, 6, [](conduit::ByteStream& s) { conduit::IntMarshaller::Encode(s, 3); }, 4);
  trailing.push_back(0xee);
  const struct {
    const char* name;
    Bytes message;
    const char* text;
    const char* problem;   // empty: decodes whole
  } cases[] = {
      {"root request", Request(0, 0), "PrintDevice#0 root request", ""},
      {"release", Request(4, 30, [](conduit::ByteStream& s) { conduit::IntMarshaller::Encode(s, 2); }, 4),
       "Set#4.release(count=2)", ""},
      {"enumeration", Request(1, 6, [](conduit::ByteStream& s) { conduit::IntMarshaller::Encode(s, 3); }, 4),
       "PrintDevice#1.notifyReconditionAction(reconditionActionType=RECONDITIONACTIONTYPE_REMOVE_SHEETS)", ""},
      {"string first",
       Request(2, 23,
               [](conduit::ByteStream& s) {
                 conduit::StringMarshaller::Encode(s, std::string("a\"b"));
                 conduit::IntMarshaller::Encode(s, 7);
               },
               11),
       "Printer#2.printerOperation4(text=\"a\\\"b\", progressMonitor=ProgressMonitor#7)", ""},
      {"no arguments", Request(3, 10), "PrintDeviceClient#3.notifyEvent3()", ""},
      {"cut in a record", damaged, "Printer#2.openSet(progressMonitor=ProgressMonitor#5, ...)",
       "cannot decode setAttributes: "},
      {"cut in the header", Bytes{1, 0, 0, 0, 0, 19}, "(no header)", "the header is incomplete"},
      {"unknown method", Request(2, 77), "object 2, method 77", "unknown method id 77"},
      {"bytes left over", trailing, "notifyReconditionAction(", "1 byte left over after the last argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decoder::DecodeRequest(c.message);
    EXPECT_THAT(decoder::RequestText(decoded), HasSubstr(c.text));
    if (*c.problem == '\0') {
      EXPECT_EQ(decoded.problem, "");
    } else {
      EXPECT_THAT(decoded.problem, HasSubstr(c.problem));
    }
  }
}

TEST(TheDecoderProgram, DecodesAMessageGivenInHex) {
  const auto request = RunProgram(kInspect, {"--message", Hex(OpenSetRequest()), "--request"});
  EXPECT_EQ(request.exitCode, 0) << request.All();
  EXPECT_THAT(request.out,
              HasSubstr("[korvel] Printer#2.openSet(progressMonitor=ProgressMonitor#5, setAttributes=SetAttributes;"));

  const auto reply = RunProgram(kInspect, {"--message", "09 00 00 00", "--reply", "--method", "openSet"});
  EXPECT_EQ(reply.exitCode, 0) << reply.All();
  EXPECT_THAT(reply.out, HasSubstr("Printer.openSet -> Set#9"));
}

TEST(TheDecoderProgram, ShowsADamagedMessageAsFarAsItDecodesWithTheReason) {
  Bytes damaged = OpenSetRequest();
  damaged.resize(30);
  const auto result = RunProgram(kInspect, {"--message", Hex(damaged), "--request"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.out, HasSubstr("Printer#2.openSet(progressMonitor=ProgressMonitor#5, ...)"));
  EXPECT_THAT(result.out, HasSubstr("! cannot decode setAttributes: "));
  EXPECT_THAT(result.out, HasSubstr("bytes")) << "the runtime's StreamError says what was missing";

  const auto unknown = RunProgram(kInspect, {"--message", Hex(Request(2, 99)), "--request"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.out, HasSubstr("! unknown method id 99"));
}

TEST(TheDecoderProgram, RefusesWhatIsNotAMessageOrNotACommand) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--message", "zz", "--request"}, "hex digits"},
      {{"--message", "0a0", "--request"}, "hex digits"},
      {{"--message", "00"}, "--request or a --reply"},
      {{"--message", "00", "--reply"}, "--method"},
      {{"--message", "00", "--reply", "--method", "noSuchMethod"}, "no method \"noSuchMethod\""},
      {{"/nonexistent/capture"}, "does not exist"},
  };
  for (const auto& c : cases) {
    const auto result = RunProgram(kInspect, c.args);
    EXPECT_EQ(result.exitCode, 2) << c.says << ": " << result.All();
    EXPECT_THAT(result.All(), HasSubstr(c.says));
  }
}

class CapturedSession : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path.c_str()); }

  // A job with a tray that runs empty, recovered, captured from the client's connection.
  void CaptureAJob() {
    // Switched on before the simulator starts and the client connects, so the file begins with the
    // root request as call 1.
    conduit::capture::SetCaptureFile(path);
    printd::EngineConfig config = Simulator::FastConfig();
    config.schedule.push_back({printd::ContradictionKind::kTrayEmpty, 1});
    {
      // The inner block ends the simulator while capturing is still on, so any messages sent as it
      // goes down are recorded too.
      Simulator simulator(config);
      RecordingDisplay display;
      auto decider = submit::MakeAutoRecover();
      submit::JobDescription job;
      // Seen again in the listing as `set_size=2`.
      job.sheetsPerSet = 2;
      submit::RunOptions options;
      // The options hold plain pointers, so the decider and the display must outlive SubmitJob.
      options.decider = decider.get();
      options.display = &display;
      const auto result = submit::SubmitJob(job, options);
      ASSERT_EQ(result.outcome, submit::Outcome::kDone) << result.message;
    }
    conduit::capture::SetCaptureFile("");
  }

  std::string path = ::testing::TempDir() + "decoder_program_test_" + std::to_string(::getpid()) + ".capture";
};

TEST_F(CapturedSession, ShowsTheMethodsAndArgumentsOfARealSessionWithRepliesPaired) {
  CaptureAJob();
  const auto result = RunProgram(kInspect, {path});
  ASSERT_EQ(result.exitCode, 0) << result.All();
  const std::string& out = result.out;
  for (const char* expected : {
           "client -> server  request, call 1",
           "[korvel] PrintDevice#0 root request",
           "root request -> PrintDevice#",
           "version \"4.0.0\"",
           "PrintDevice#1.registerClient(client=PrintDeviceClient#1)",
           "PrintDevice#1.registerClient -> Printer#",
           ".openSet(progressMonitor=ProgressMonitor#3, setAttributes=SetAttributes; set_size=2;",
           ".openSet -> Set#",
           ".openSheet(progressMonitor=ProgressMonitor#4, sheetAttributes=SheetAttributes; ",
           ".submitPage1(pageAttributes=PageAttributes; bitmap_id=1;",
           "server -> client  request",
           ".reportRuntimeContradictions(runtimeContradictions=[RuntimeContradiction; "
           "runtime_contradiction=RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY; container='none'; tray_id=1;",
           "PrintDevice#1.notifyReconditionAction(reconditionActionType="
           "RECONDITIONACTIONTYPE_RESOLVE_SIZE_DETECTION_MISMATCH)",
           ".reportReconditionActions(reconditionActions=[ReconditionAction; ",
           ".reportComplete1(completeResult=CompleteResult; consumables=[",
           ".reportComplete2(completeResult=",
           ".release(count=1)",
           "-> (nothing)",
       }) {
    EXPECT_THAT(out, HasSubstr(expected));
  }
  EXPECT_THAT(out, Not(HasSubstr("!"))) << "every message decodes";
}

TEST_F(CapturedSession, ACaptureCutShortIsShownUpToTheCutAndNamesIt) {
  CaptureAJob();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_GT(bytes.size(), 200u);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), 200);

  const auto result = RunProgram(kInspect, {path});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.out, HasSubstr("PrintDevice#0 root request"));
  EXPECT_THAT(result.err, HasSubstr("the file ends inside"));
}

}  // namespace
