#include "decoder/timeline.h"

#include "decoder/message.h"

#include <vemra/proglibs/conduit/capture.h>
#include <vemra/proglibs/conduit/errors.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace decoder {

namespace capture = vemra::proglibs::conduit::capture;
using nlohmann::json;

namespace {

constexpr int kClientTrack = 1, kServerTrack = 2;

int TrackOf(capture::End side) { return side == capture::End::kClient ? kClientTrack : kServerTrack; }

std::string CallName(const DecodedMessage& request) {
  switch (request.target.kind) {
    case CallTarget::kRoot:
      return "root request";
    case CallTarget::kRelease:
      return std::string(request.target.interface->name) + ".release";
    case CallTarget::kMethod:
      return std::string(request.target.method->interfaceName) + "." + request.target.method->name;
    case CallTarget::kUnknown:
      break;
  }
  return "method " + std::to_string(request.methodId);
}

struct Call {
  std::uint32_t connection = 0;
  capture::End caller = capture::End::kClient;
  std::int64_t start = 0, end = -1;   // nanoseconds since the epoch
  std::string name, target, reply;
  CallTarget kind;
  json arguments = json::object();
  bool release = false, contradiction = false;
  int track = 0;
};

using Key = std::tuple<std::uint32_t, capture::End, std::uint64_t>;

}  // namespace

TimelineSummary WriteTimeline(const std::string& path, std::ostream& out) {
  TimelineSummary summary;
  std::vector<Call> calls;
  std::map<Key, std::size_t> open;        // requests waiting for their replies
  std::set<std::tuple<Key, capture::Kind>> seen;   // a message recorded by both ends counts once
  std::int64_t first = -1, last = 0;
  try {
    capture::Reader reader(path);
    capture::Record record;
    while (reader.Next(record)) {
      if (first < 0) first = record.timeNanoseconds;
      last = std::max(last, record.timeNanoseconds);
      const Key key(record.connection, record.Caller(), record.callId);
      if (!seen.insert({key, record.kind}).second) continue;
      if (record.kind == capture::Kind::kRequest) {
        const DecodedMessage request = DecodeRequest(record.message);
        Call call;
        call.connection = record.connection;
        call.caller = record.Caller();
        call.start = record.timeNanoseconds;
        call.name = request.headerComplete ? CallName(request) : "(no header)";
        call.target = "#" + std::to_string(request.objectId);
        call.kind = request.target;
        for (const auto& [name, text] : request.fields) call.arguments[name] = text;
        if (!request.problem.empty()) call.arguments["(problem)"] = request.problem;
        call.release = request.target.kind == CallTarget::kRelease;
        call.contradiction = call.name == "PrinterSuspendClient.reportRuntimeContradictions";
        open[key] = calls.size();
        calls.push_back(std::move(call));
      } else {
        const auto found = open.find(key);
        if (found == open.end()) continue;   // a reply to a request before the capture began
        Call& call = calls[found->second];
        call.end = record.timeNanoseconds;
        if (record.kind == capture::Kind::kErrorReply) {
          call.reply = "error: " + std::string(record.message.begin(), record.message.end());
        } else {
          call.reply = ReplyText(DecodeReply(record.message, call.kind));
        }
        open.erase(found);
      }
    }
  } catch (const vemra::proglibs::conduit::CaptureError& error) {
    summary.damage = error.what();
  }

  // Tracks: a call made while a call of the other side waits on the same
  // connection (and began before it) goes inside the innermost such call.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& call = calls[i];
    call.track = TrackOf(call.caller);
    const Call* parent = nullptr;
    for (std::size_t j = 0; j < i; ++j) {
      const Call& other = calls[j];
      if (other.connection != call.connection || other.caller == call.caller || other.release) continue;
      const std::int64_t otherEnd = other.end >= 0 ? other.end : last;
      if (other.start <= call.start && otherEnd >= call.start && (!parent || other.start >= parent->start)) {
        parent = &other;
      }
    }
    if (parent != nullptr) call.track = parent->track;
  }

  json events = json::array();
  std::set<std::uint32_t> connections;
  const auto micros = [first](std::int64_t ns) { return static_cast<double>(ns - first) / 1000.0; };
  for (const Call& call : calls) {
    connections.insert(call.connection);
    json args = call.arguments;
    args["object"] = call.target;
    args["caller"] = capture::ToText(call.caller);
    if (call.release || call.contradiction) {
      events.push_back(json{{"name", call.name},
                            {"cat", call.release ? "release" : "contradiction"},
                            {"ph", "i"},
                            {"s", "t"},
                            {"ts", micros(call.start)},
                            {"pid", call.connection},
                            {"tid", call.track},
                            {"args", args}});
      ++summary.instants;
      if (call.release) continue;
    }
    const bool answered = call.end >= 0;
    args["reply"] = answered ? call.reply : "no reply in the capture";
    events.push_back(json{{"name", call.name},
                          {"cat", "call"},
                          {"ph", "X"},
                          {"ts", micros(call.start)},
                          {"dur", std::max(0.0, micros(answered ? call.end : last) - micros(call.start))},
                          {"pid", call.connection},
                          {"tid", call.track},
                          {"args", args}});
    ++summary.calls;
  }
  for (const std::uint32_t connection : connections) {
    events.push_back(json{{"name", "process_name"}, {"ph", "M"}, {"pid", connection}, {"tid", 0},
                          {"args", {{"name", "connection " + std::to_string(connection)}}}});
    for (const int track : {kClientTrack, kServerTrack}) {
      events.push_back(json{{"name", "thread_name"}, {"ph", "M"}, {"pid", connection}, {"tid", track},
                            {"args", {{"name", track == kClientTrack ? "client" : "server"}}}});
    }
  }
  out << json{{"traceEvents", events}, {"displayTimeUnit", "ms"}, {"otherData", {{"capture", path}}}}.dump(
             1, ' ', false, json::error_handler_t::replace)
      << '\n';
  return summary;
}

}  // namespace decoder
