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

// Tracks. Trace viewers expect the spans of one track to nest, so a span
// goes on a track only where it nests:
//   - a call made while a call of the other side waits on the same
//     connection (a callback during a call) goes inside the innermost such
//     call that began before it, on that call's track, when it ends within it
//     and nothing else is open inside it there;
//   - any other call (one with no such parent, one that outlasts its parent,
//     or one beside a sibling still open) goes on the first track of its side
//     that has nothing open then: the side's own ("client", "server"), else
//     one of the side's further tracks ("server 2", ...), made when needed.
// Calls are placed in the order they began; the open spans are kept per
// track, so a long capture takes time in proportion to its calls and the
// calls open at once.
struct Track {
  int id = 0;
  capture::End side = capture::End::kClient;
  int number = 1;                  // "server 2"
  std::vector<std::size_t> open;   // calls open on it, outermost first
};

std::map<std::uint32_t, std::vector<Track>> AssignTracks(std::vector<Call>& calls, std::int64_t last) {
  const auto endOf = [&](const Call& call) { return call.end >= 0 ? std::max(call.end, call.start) : last; };
  std::vector<std::size_t> order(calls.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return calls[a].start < calls[b].start; });

  std::map<std::uint32_t, std::vector<Track>> tracks;   // by connection
  for (const std::size_t i : order) {
    Call& call = calls[i];
    std::vector<Track>& mine = tracks[call.connection];
    if (mine.empty()) {
      mine.push_back(Track{kClientTrack, capture::End::kClient, 1, {}});
      mine.push_back(Track{kServerTrack, capture::End::kServer, 1, {}});
    }
    const std::int64_t end = endOf(call);
    // What ended before this call began is closed on every track.
    for (Track& track : mine) {
      while (!track.open.empty() && endOf(calls[track.open.back()]) <= call.start) track.open.pop_back();
    }
    // The innermost call of the other side open now: the one this serves.
    Track* parentTrack = nullptr;
    std::size_t parent = 0;
    for (Track& track : mine) {
      for (const std::size_t j : track.open) {
        const Call& other = calls[j];
        if (other.caller == call.caller || other.start > call.start) continue;
        if (parentTrack == nullptr || other.start >= calls[parent].start) {
          parentTrack = &track;
          parent = j;
        }
      }
    }
    Track* chosen = nullptr;
    if (parentTrack != nullptr && parentTrack->open.back() == parent && end <= endOf(calls[parent])) {
      chosen = parentTrack;
    }
    if (chosen == nullptr) {
      for (Track& track : mine) {
        if (track.side == call.caller && track.open.empty()) {
          chosen = &track;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      int number = 1;
      for (const Track& track : mine) number = track.side == call.caller ? std::max(number, track.number) : number;
      mine.push_back(Track{static_cast<int>(mine.size()) + 1, call.caller, number + 1, {}});
      chosen = &mine.back();
    }
    call.track = chosen->id;
    if (!call.release) chosen->open.push_back(i);   // a release is an instant: nothing nests in it
  }
  return tracks;
}

}  // namespace

TimelineSummary WriteTimeline(const std::string& path, std::ostream& out) {
  TimelineSummary summary;
  Session session = ReadCalls(path);
  summary.damage = session.damage;
  std::vector<Call>& calls = session.calls;
  const std::int64_t first = session.first, last = session.last;
  const auto tracks = AssignTracks(calls, last);

  json events = json::array();
  const auto micros = [first](std::int64_t ns) { return static_cast<double>(ns - first) / 1000.0; };
  for (const Call& call : calls) {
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
  for (const auto& [connection, list] : tracks) {
    events.push_back(json{{"name", "process_name"}, {"ph", "M"}, {"pid", connection}, {"tid", 0},
                          {"args", {{"name", "connection " + std::to_string(connection)}}}});
    for (const Track& track : list) {
      const std::string side = track.side == capture::End::kClient ? "client" : "server";
      events.push_back(json{{"name", "thread_name"}, {"ph", "M"}, {"pid", connection}, {"tid", track.id},
                            {"args", {{"name", track.number == 1 ? side : side + " " + std::to_string(track.number)}}}});
      events.push_back(json{{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", connection}, {"tid", track.id},
                            {"args", {{"sort_index", (track.side == capture::End::kClient ? 0 : 1000) + track.number}}}});
    }
  }
  out << json{{"traceEvents", events}, {"displayTimeUnit", "ms"}, {"otherData", {{"capture", path}}}}.dump(
             1, ' ', false, json::error_handler_t::replace)
      << '\n';
  return summary;
}

}  // namespace decoder
