#include "printd/console.h"

#include "common/recovery.h"
#include "decoder/method_table.h"
#include "printd/console_page.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

namespace printd {

using nlohmann::json;
namespace conduit = vemra::proglibs::conduit;

namespace {

// Texts from clients may hold anything; bytes that are not UTF-8 become
// replacement characters instead of failing the whole answer.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string TimeText(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

json PeerJson(const conduit::PeerIdentity& peer) {
  return json{{"transport", peer.transport}, {"pid", peer.pid},         {"uid", peer.uid},
              {"user", peer.user},           {"address", peer.address}, {"describe", peer.Describe()}};
}

long long Micros(std::chrono::nanoseconds ns) { return static_cast<long long>(ns.count() / 1000); }

json MethodsJson(const std::vector<conduit::MethodStats>& methods) {
  json out = json::array();
  for (const auto& m : methods) {
    out.push_back(json{{"method", decoder::MethodName(m.module, m.method)},
                       {"module", m.module},
                       {"id", m.method},
                       {"calls", m.calls},
                       {"errors", m.errors},
                       {"p50Us", Micros(m.p50)},
                       {"p90Us", Micros(m.p90)},
                       {"p99Us", Micros(m.p99)},
                       {"maxUs", Micros(m.max)}});
  }
  return out;
}

// "vemra::iface::Korvel::SetProxy" as "Set".
std::string ProxyInterface(const std::string& type) {
  std::string name = type;
  const auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  const std::string suffix = "Proxy";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
}

json ObjectsJson(const std::vector<conduit::ObjectView>& objects, bool imported) {
  json out = json::array();
  for (const auto& o : objects) {
    out.push_back(json{{"id", o.id},
                       {"interface", imported ? ProxyInterface(o.interfaceName) : o.interfaceName},
                       {"references", o.references}});
  }
  return out;
}

json TrayJson(const Tray& tray) {
  korvel::MediaInfo media = tray.media;
  return json{{"id", tray.id},
              {"media", media.getName()},
              {"weight", media.getWeight()},
              {"width", media.getWidth()},
              {"length", media.getLength()},
              {"sheets", tray.sheets},
              {"capacity", tray.capacity}};
}

}  // namespace

bool Console::IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

bool Console::LoopbackHostHeader(const std::string& header, int port) {
  const std::string at = ":" + std::to_string(port);
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (header == host || header == host + at) return true;
  }
  return false;
}

bool Console::ParseAddress(const std::string& text, Options& options, std::string& problem) {
  const auto colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::size_t used = 0;
  int number = -1;
  try {
    number = std::stoi(port, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (host.empty() || used == 0 || used != port.size() || number < 0 || number > 65535) {
    problem = "a console address is PORT or HOST:PORT (PORT from 0, any free one, to 65535), not \"" + text + "\"";
    return false;
  }
  options.host = host;
  options.port = number;
  return true;
}

Console::Console(Options options, std::shared_ptr<Engine> engine, std::shared_ptr<Clients> clients,
                 std::shared_ptr<Log> log)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      clients_(std::move(clients)),
      log_(std::move(log)),
      server_(std::make_unique<httplib::Server>()) {}

Console::~Console() { Stop(); }

std::string Console::RuntimeJson() {
  const conduit::Snapshot snapshot = conduit::TakeSnapshot();
  json connections = json::array();
  for (const auto& c : snapshot.connections) {
    json calls = json::array();
    for (const auto& call : c.callsInFlight) {
      char chain[24];
      std::snprintf(chain, sizeof chain, "%016llx", static_cast<unsigned long long>(call.chain));
      calls.push_back(json{{"objectId", call.objectId},
                           {"method", decoder::MethodName(call.module, call.method)},
                           {"chain", chain},
                           {"ageUs", static_cast<long long>(call.age.count())}});
    }
    connections.push_back(json{{"serial", c.serial},
                               {"name", "c" + std::to_string(c.serial)},
                               {"side", c.server ? "server" : "client"},
                               {"connected", c.connected},
                               {"peer", PeerJson(c.peer)},
                               {"ageMs", static_cast<long long>(c.age.count())},
                               {"exported", ObjectsJson(c.exported, false)},
                               {"imported", ObjectsJson(c.imported, true)},
                               {"calls", calls},
                               {"served", MethodsJson(c.served)}});
  }
  return Dump(json{{"taken", TimeText(snapshot.taken)},
                   {"connections", connections},
                   {"servedInAll", MethodsJson(snapshot.servedInAll)}});
}

std::string Console::StateJson() {
  json device = nullptr;
  if (const auto state = engine_->Look(std::chrono::milliseconds(500))) {
    json trays = json::array(), outputs = json::array(), sets = json::array(), path = json::array(),
         holds = json::array();
    for (const Tray& tray : state->trays) trays.push_back(TrayJson(tray));
    for (const OutputBin& bin : state->outputs) {
      outputs.push_back(json{{"name", bin.name}, {"sheets", bin.sheets}, {"capacity", bin.capacity}});
    }
    for (const auto& set : state->sets) {
      sets.push_back(json{{"name", set.name},
                          {"client", set.client},
                          {"output", set.output},
                          {"opened", set.opened},
                          {"printed", set.printed},
                          {"failed", set.failed},
                          {"closed", set.closed}});
    }
    for (const auto& sheet : state->queue) {
      path.push_back(json{{"set", sheet.set}, {"index", sheet.index}, {"inPath", sheet.inPath}});
    }
    for (const auto& hold : state->holds) {
      holds.push_back(json{{"text", korvel_tools::Describe(hold)}, {"todo", korvel_tools::ToDo(hold)}});
    }
    device = json{{"trays", trays},
                  {"outputs", outputs},
                  {"punchWaste", state->punchWaste},
                  {"punchWasteCapacity", state->punchWasteCapacity},
                  {"sets", sets},
                  {"paperPath", path},
                  {"holds", holds},
                  {"printedTotal", state->printedTotal},
                  {"busy", state->busy}};
  }
  json clients = json::array();
  for (const auto& client : clients_->All()) {
    const Client::Info info = client->Describe();
    if (info.serial == 0 && info.deviceClients.empty() && info.suspendClients.empty()) continue;
    clients.push_back(json{{"name", info.name},
                           {"serial", info.serial},
                           {"peer", PeerJson(info.identity)},
                           {"deviceClients", info.deviceClients},
                           {"suspendClients", info.suspendClients},
                           {"queuedCallbacks", info.queued},
                           {"inCallback", info.inCall},
                           {"inCallbackMs", static_cast<long long>(info.inCallFor.count())}});
  }
  return Dump(json{{"device", device},
                   {"clients", clients},
                   {"control", options_.control},
                   {"runtime", json::parse(RuntimeJson())}});
}

bool Console::Start(std::string& problem) {
  httplib::Server& server = *server_;
  server.set_default_headers({{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"}});
  server.set_payload_max_length(4096);
  // On loopback, a request must name the console's own host: a page of
  // another site whose name an attacker points at 127.0.0.1 (DNS rebinding)
  // would otherwise count as the console's own origin, read its state and,
  // with --console-control, send the control header.
  if (IsLoopback(options_.host)) {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (LoopbackHostHeader(req.get_header_value("Host"), port_)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("the console answers requests for 127.0.0.1, [::1] or localhost only", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsolePage, "text/html; charset=utf-8");
  });
  server.Get("/console.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsoleScript, "text/javascript; charset=utf-8");
  });
  server.Get("/console.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kConsoleStyle, "text/css; charset=utf-8");
  });
  server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StateJson(), "application/json");
  });
  server.Get("/api/runtime", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RuntimeJson(), "application/json");
  });
  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
        seen = generation_;
      }
      const std::string event = "event: state\ndata: " + StateJson() + "\n\n";
      if (!sink.write(event.data(), event.size())) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || generation_ != seen; });
      return !stopping_;
    });
  });
  const auto controlled = [this](const httplib::Request& req, httplib::Response& res) {
    if (!options_.control) {
      res.status = 403;
      res.set_content("the console was started without --console-control", "text/plain");
      return false;
    }
    if (req.get_header_value("X-Korvel-Console") != "1") {
      res.status = 403;
      res.set_content("a control request carries the header X-Korvel-Console: 1", "text/plain");
      return false;
    }
    return true;
  };
  const auto changed = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    changed_.notify_all();
  };
  server.Post("/api/raise", [this, controlled, changed](const httplib::Request& req, httplib::Response& res) {
    if (!controlled(req, res)) return;
    const auto kind = ContradictionKindFromName(req.get_param_value("kind"));
    if (!kind) {
      res.status = 400;
      res.set_content("kind is one of tray-empty, output-full, waste-full", "text/plain");
      return;
    }
    log_->Write(Log::kJobs, std::string("the console raises ") + ContradictionKindName(*kind));
    engine_->Raise(*kind);
    changed();
    res.set_content("{\"raised\":true}", "application/json");
  });
  server.Post("/api/resolve", [this, controlled, changed](const httplib::Request& req, httplib::Response& res) {
    if (!controlled(req, res)) return;
    const auto state = engine_->Look(std::chrono::milliseconds(500));
    if (!state || state->holds.empty()) {
      res.status = 409;
      res.set_content("nothing holds the engine", "text/plain");
      return;
    }
    korvel::RuntimeContradiction first = state->holds.front();
    engine_->Recondition(korvel_tools::FittingAction(first.getRuntimeContradiction()), "the console");
    changed();
    res.set_content("{\"resolving\":true}", "application/json");
  });

  port_ = options_.port == 0 ? server.bind_to_any_port(options_.host)
                             : (server.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    problem = "cannot listen at " + options_.host + ":" + std::to_string(options_.port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void Console::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace printd
