#include "decoder/live.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <iomanip>
#include <sstream>
#include <vector>

namespace decoder {

using nlohmann::json;

namespace {

// One group of a connection's objects per line: "PrintDeviceClient#1 x1"
// for one object, "ProgressMonitor: 5,744 objects (#3 to #5746), 5,744
// references" for many, so a client with thousands stays one line.
void Objects(const char* title, const json& list, std::ostream& out) {
  if (!list.is_array() || list.empty()) {
    out << "  " << title << ": none\n";
    return;
  }
  std::string single;
  std::vector<std::string> groups;
  for (const auto& o : list) {
    const std::string name = o.value("interface", std::string("?"));
    const int count = o.value("count", 1);
    if (count == 1) {
      single += (single.empty() ? "" : ", ") + name + "#" + std::to_string(o.value("firstId", o.value("id", 0))) +
                " x" + std::to_string(o.value("references", 0));
    } else {
      groups.push_back(name + ": " + std::to_string(count) + " objects (#" + std::to_string(o.value("firstId", 0)) +
                       " to #" + std::to_string(o.value("lastId", 0)) + "), " +
                       std::to_string(o.value("references", 0)) + " references");
    }
  }
  out << "  " << title << ": " << (single.empty() ? std::to_string(groups.size()) + " groups" : single) << '\n';
  for (const std::string& group : groups) out << "    " << group << '\n';
}

void Methods(const json& list, std::ostream& out, const char* indent) {
  for (const auto& m : list) {
    out << indent << std::left << std::setw(40) << m.value("method", std::string("?")) << std::right << std::setw(8)
        << m.value("calls", 0) << " calls" << (m.value("errors", 0) > 0 ? ", " + std::to_string(m.value("errors", 0)) + " failed" : std::string())
        << "  p50 " << m.value("p50Us", 0) << " us, p90 " << m.value("p90Us", 0) << " us, p99 " << m.value("p99Us", 0)
        << " us, max " << m.value("maxUs", 0) << " us\n";
  }
}

}  // namespace

std::string ShowRuntimeJson(const std::string& text, std::ostream& out) {
  json view;
  try {
    view = json::parse(text);
  } catch (const std::exception& error) {
    return std::string("the answer is not the runtime's view: ") + error.what();
  }
  if (!view.is_object() || !view.contains("connections")) return "the answer is not the runtime's view";
  out << "runtime view taken " << view.value("taken", std::string("?")) << ": " << view.value("connectionsInAll", view["connections"].size())
      << (view["connections"].size() == 1 ? " connection" : " connections") << '\n';
  for (const auto& c : view["connections"]) {
    out << c.value("name", std::string("?")) << "  " << c.value("side", std::string("?")) << " end, "
        << c["peer"].value("describe", std::string("?")) << ", " << (c.value("connected", false) ? "up" : "lost")
        << " for " << c.value("ageS", 0) << " s\n";
    Objects("exported", c["exported"], out);
    Objects("imported", c["imported"], out);
    if (c.value("callsInFlight", std::size_t{0}) == 0 && c["calls"].empty()) {
      out << "  calls in flight: none\n";
    } else {
      out << "  calls in flight: " << c.value("callsInFlight", c["calls"].size())
          << (c.value("callsInFlight", c["calls"].size()) > c["calls"].size() ? " (the oldest shown)" : "") << '\n';
      for (const auto& call : c["calls"]) {
        out << "    " << call.value("method", std::string("?")) << " on #" << call.value("objectId", 0) << ", chain "
            << call.value("chain", std::string("?")) << ", waiting " << call.value("ageMs", 0) << " ms\n";
      }
    }
    if (!c["served"].empty()) {
      out << "  served:\n";
      Methods(c["served"], out, "    ");
    }
  }
  if (view.value("connectionsInAll", view["connections"].size()) > view["connections"].size()) {
    out << "... and " << view.value("connectionsInAll", view["connections"].size()) - view["connections"].size()
        << " more connections\n";
  }
  out << "served by the process in all:\n";
  Methods(view["servedInAll"], out, "  ");
  return {};
}

std::string ShowLive(const std::string& address, std::ostream& out) {
  std::string rest = address;
  const std::string scheme = "http://";
  if (rest.compare(0, scheme.size(), scheme) == 0) rest = rest.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : rest.substr(0, colon);
  const std::string portText = colon == std::string::npos ? rest : rest.substr(colon + 1);
  int port = 0;
  try {
    std::size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size()) port = 0;
  } catch (const std::exception&) {
    port = 0;
  }
  if (host.empty() || port <= 0 || port > 65535) {
    return "--live takes the console's address: PORT, HOST:PORT or http://HOST:PORT, not \"" + address + "\"";
  }
  httplib::Client client(host, port);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  const auto answer = client.Get("/api/runtime");
  if (!answer) return "no console answers at " + host + ":" + std::to_string(port) + " (" + httplib::to_string(answer.error()) + ")";
  if (answer->status == 404) return "the server at " + host + ":" + std::to_string(port) + " offers no runtime view";
  if (answer->status != 200) return "the console answered " + std::to_string(answer->status);
  return ShowRuntimeJson(answer->body, out);
}

}  // namespace decoder
