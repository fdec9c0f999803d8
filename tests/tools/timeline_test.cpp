// korvel-inspect's timelines (the Chrome trace-event format): a capture
// made here record by record, with a callback nested in a call, a release
// and a runtime contradiction, and what the timeline makes of it.
#include "decoder/timeline.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/capture.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace {

namespace conduit = vemra::proglibs::conduit;
namespace capture = conduit::capture;
namespace korvel = vemra::iface::Korvel;
using nlohmann::json;
using Bytes = std::vector<unsigned char>;

// A request from its object id on: object, module 0, method, then `arguments`.
Bytes Request(int object, int method, const Bytes& arguments = {}) {
  Bytes bytes(9);
  conduit::PutInt32(bytes.data(), object);
  bytes[4] = 0;
  conduit::PutInt32(bytes.data() + 5, method);
  bytes.insert(bytes.end(), arguments.begin(), arguments.end());
  return bytes;
}

Bytes Int(int value) {
  Bytes bytes(4);
  conduit::PutInt32(bytes.data(), value);
  return bytes;
}

Bytes Contradictions() {
  korvel::RuntimeContradiction tray;
  tray.setRuntimeContradiction(korvel::RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY);
  tray.setTrayId(2);
  const korvel::RuntimeContradictionList list{tray};
  const std::shared_ptr<conduit::ConnectionHandler> none;
  const std::shared_ptr<korvel::InterfaceBrokers> brokers;
  conduit::ByteStream stream(static_cast<std::size_t>(korvel::RuntimeContradictionListMarshaller::SizeOf(list)));
  korvel::RuntimeContradictionListMarshaller::Encode(stream, list, korvel::WireContext{none, brokers});
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

class Timeline : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path.c_str()); }

  // One record as the client end of connection 1 saw it, `micros` after the start.
  void Add(long micros, capture::Direction direction, capture::Kind kind, std::uint64_t call, Bytes message) {
    capture::Record record;
    record.timeNanoseconds = 1'700'000'000'000'000'000LL + micros * 1000;
    record.connection = 1;
    record.end = capture::End::kClient;
    record.direction = direction;
    record.kind = kind;
    record.callId = call;
    record.message = std::move(message);
    const Bytes bytes = capture::EncodeRecord(record);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }

  json Written() {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ostringstream out;
    summary = decoder::WriteTimeline(path, out);
    return json::parse(out.str());
  }

  // The events named `name` with phase `phase`.
  static std::vector<json> Events(const json& timeline, const std::string& name, const std::string& phase) {
    std::vector<json> found;
    for (const auto& event : timeline["traceEvents"]) {
      if (event["name"] == name && event["ph"] == phase) found.push_back(event);
    }
    return found;
  }

  std::string path = ::testing::TempDir() + "timeline_test_" + std::to_string(::getpid()) + ".capture";
  Bytes file = capture::EncodeHeader();
  decoder::TimelineSummary summary;
};

using capture::Direction;
using capture::Kind;

TEST_F(Timeline, ACallbackDuringACallIsASpanInsideItsSpanOnTheSameTrack) {
  // The client calls Printer#2.printerOperation1; while it waits, the server
  // calls the client's ProgressMonitor#5 back; then both replies come.
  Add(0, Direction::kSent, Kind::kRequest, 1, Request(2, 20, Int(5)));
  Add(40, Direction::kReceived, Kind::kRequest, 1, Request(5, 42, Int(2)));   // reportFailed(NOT_SEPARATED)
  Add(55, Direction::kSent, Kind::kReply, 1, {});
  Add(100, Direction::kReceived, Kind::kReply, 1, {});
  // Afterwards the server releases the monitor and reports a contradiction.
  Add(200, Direction::kReceived, Kind::kRequest, 2, Request(5, 40, Int(1)));
  Add(210, Direction::kSent, Kind::kReply, 2, {});
  Add(300, Direction::kReceived, Kind::kRequest, 3, Request(3, 16, Contradictions()));
  // A call whose reply the capture does not hold.
  Add(400, Direction::kSent, Kind::kRequest, 4, Request(1, 3, Int(9)));

  const json timeline = Written();
  EXPECT_TRUE(summary.damage.empty()) << summary.damage;
  EXPECT_EQ(timeline["displayTimeUnit"], "ms");

  const auto outer = Events(timeline, "Printer.printerOperation1", "X");
  const auto inner = Events(timeline, "ProgressMonitor.reportFailed", "X");
  ASSERT_EQ(outer.size(), 1u);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_DOUBLE_EQ(outer[0]["ts"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(outer[0]["dur"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(inner[0]["ts"].get<double>(), 40.0);
  EXPECT_DOUBLE_EQ(inner[0]["dur"].get<double>(), 15.0);
  EXPECT_EQ(inner[0]["tid"], outer[0]["tid"]) << "the callback is drawn inside the call that waits for it";
  EXPECT_EQ(inner[0]["pid"], 1);
  EXPECT_EQ(outer[0]["args"]["caller"], "client");
  EXPECT_EQ(inner[0]["args"]["caller"], "server");
  EXPECT_EQ(outer[0]["args"]["progressMonitor"], "ProgressMonitor#5");
  EXPECT_EQ(inner[0]["args"]["failedResult"], "FAILEDRESULT_NOT_SEPARATED");
  EXPECT_EQ(outer[0]["args"]["reply"], "-> (nothing)");

  const auto release = Events(timeline, "ProgressMonitor.release", "i");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_DOUBLE_EQ(release[0]["ts"].get<double>(), 200.0);
  EXPECT_EQ(release[0]["args"]["count"], "1");
  EXPECT_TRUE(Events(timeline, "ProgressMonitor.release", "X").empty()) << "a release is an instant, not a span";
  EXPECT_NE(release[0]["tid"], outer[0]["tid"]) << "on the server's own track: no call of the client waited then";

  const auto contradiction = Events(timeline, "PrinterSuspendClient.reportRuntimeContradictions", "i");
  ASSERT_EQ(contradiction.size(), 1u);
  EXPECT_THAT(contradiction[0]["args"]["runtimeContradictions"].get<std::string>(),
              ::testing::HasSubstr("RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY"));

  const auto unanswered = Events(timeline, "PrintDevice.unregisterClient", "X");
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0]["args"]["reply"], "no reply in the capture");
  EXPECT_GE(unanswered[0]["dur"].get<double>(), 0.0);

  // Every track is named, as the viewers show them.
  std::set<std::string> names;
  for (const auto& event : timeline["traceEvents"]) {
    if (event["ph"] == "M" && event["args"].contains("name")) names.insert(event["args"]["name"].get<std::string>());
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"connection 1", "client", "server"}));
}

TEST_F(Timeline, ADamagedCaptureGivesTheTimelineUpToTheDamageAndSaysWhy) {
  Add(0, Direction::kSent, Kind::kRequest, 1, Request(2, 26));   // printerCommand1()
  Add(10, Direction::kReceived, Kind::kReply, 1, {});
  file.resize(file.size() + 5, 0xff);   // a record cut short
  const json timeline = Written();
  EXPECT_FALSE(summary.damage.empty());
  EXPECT_EQ(Events(timeline, "Printer.printerCommand1", "X").size(), 1u);
}

}  // namespace
