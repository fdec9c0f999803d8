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

// The calls of a capture in the order their requests were recorded, each
// with its reply where the capture has it. `first` and `last` are the times of
// the first and the latest record; `damage` says why reading stopped early.
struct Session {
  std::vector<Call> calls;
  std::int64_t first = -1, last = 0;
  std::string damage;
};

Session ReadCalls(const std::string& path) {
  Session session;
  std::vector<Call>& calls = session.calls;
  std::map<Key, std::size_t> open;        // requests waiting for their replies
  std::set<std::tuple<Key, capture::Kind>> seen;   // a message recorded by both ends counts once
  try {
    capture::Reader reader(path);
    capture::Record record;
    while (reader.Next(record)) {
      if (session.first < 0) session.first = record.timeNanoseconds;
      session.last = std::max(session.last, record.timeNanoseconds);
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
    session.damage = error.what();
  }
  return session;
}

// Tracks: a call made while a call of the other side waits on the same
// connection (and began before it) goes inside the innermost such call.
//
// The calls that may hold a later one are kept per connection, and a call is
// let go once it ended before any later call can begin, so a long capture
// takes time in proportion to its calls and the calls in flight at once.
// Starts come from the clocks of several threads and may step back a little:
// `slack` is the furthest any start lies behind one recorded before it.
void AssignTracks(std::vector<Call>& calls, std::int64_t last) {
  std::int64_t slack = 0, latest = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    latest = i == 0 ? calls[i].start : std::max(latest, calls[i].start);
    slack = std::max(slack, latest - calls[i].start);
  }
  std::map<std::uint32_t, std::vector<std::size_t>> holders;   // by connection, in record order
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& call = calls[i];
    call.track = TrackOf(call.caller);
    std::vector<std::size_t>& candidates = holders[call.connection];
    const auto endOf = [&](const Call& other) { return other.end >= 0 ? other.end : last; };
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](std::size_t j) { return endOf(calls[j]) < call.start - slack; }),
                     candidates.end());
    const Call* parent = nullptr;
    for (const std::size_t j : candidates) {
      const Call& other = calls[j];
      if (other.caller == call.caller) continue;
      if (other.start <= call.start && endOf(other) >= call.start && (!parent || other.start >= parent->start)) {
        parent = &other;
      }
    }
    if (parent != nullptr) call.track = parent->track;
    if (!call.release) candidates.push_back(i);
  }
}

}  // namespace

TimelineSummary WriteTimeline(const std::string& path, std::ostream& out) {
  TimelineSummary summary;
  Session session = ReadCalls(path);
  summary.damage = session.damage;
  std::vector<Call>& calls = session.calls;
  const std::int64_t first = session.first, last = session.last;
  AssignTracks(calls, last);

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
