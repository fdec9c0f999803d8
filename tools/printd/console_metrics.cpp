#include "printd/console_metrics.h"

#include "decoder/method_table.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace printd {

namespace conduit = vemra::proglibs::conduit;

namespace {

// A label's value: backslash, double quote and line feed escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

class Writer {
 public:
  void Family(const std::string& name, const char* type, const std::string& help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  void Sample(const std::string& name, const std::string& labels, double value) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << Number(value) << '\n';
  }
  void One(const std::string& name, const char* type, const std::string& help, double value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

const ContradictionKind kKinds[] = {ContradictionKind::kTrayEmpty, ContradictionKind::kOutputFull,
                                    ContradictionKind::kWasteFull};

}  // namespace

std::string WriteMetrics(const MetricsInput& input) {
  Writer w;
  w.One("korvel_printd_engine_up", "gauge", "1 while the engine answers the console, else 0.",
        input.engineAnswers ? 1 : 0);
  if (const Engine::State* e = input.engine) {
    const Engine::Totals& t = e->totals;
    w.One("korvel_printd_sheets_printed_total", "counter", "Sheets printed since the server started.",
          static_cast<double>(t.sheetsPrinted));
    w.One("korvel_printd_sheets_failed_total", "counter", "Sheets that could not be printed.",
          static_cast<double>(t.sheetsFailed));
    w.One("korvel_printd_sets_delivered_total", "counter", "Sets delivered to their outputs.",
          static_cast<double>(t.setsDelivered));
    w.One("korvel_printd_sets_failed_total", "counter", "Sets that failed (stalled ones included).",
          static_cast<double>(t.setsFailed));
    w.One("korvel_printd_sets_stalled_total", "counter",
          "Sets failed because their client sent nothing for the stall limit while the engine waited for them.",
          static_cast<double>(t.setsStalled));
    w.Family("korvel_printd_holds_total", "counter", "Runtime contradictions that held the engine, by kind.");
    for (const ContradictionKind kind : kKinds) {
      const auto found = t.holds.find(kind);
      w.Sample("korvel_printd_holds_total", "kind=" + Quoted(ContradictionKindName(kind)),
               static_cast<double>(found == t.holds.end() ? 0 : found->second));
    }
    w.Family("korvel_printd_holds", "gauge", "Runtime contradictions holding the engine now, by kind.");
    for (const ContradictionKind kind : kKinds) {
      int now = 0;
      for (const ContradictionKind held : e->holdKinds) now += held == kind ? 1 : 0;
      w.Sample("korvel_printd_holds", "kind=" + Quoted(ContradictionKindName(kind)), now);
    }
    w.One("korvel_printd_engine_busy", "gauge", "1 while the engine prints, else 0.", e->busy ? 1 : 0);
    w.One("korvel_printd_sheets_waiting", "gauge", "Sheets queued for the paper path.", e->waiting);
    w.One("korvel_printd_sets_open", "gauge", "Sets in progress.", static_cast<double>(e->sets.size()));
    w.Family("korvel_printd_tray_sheets", "gauge", "Sheets left in each input tray.");
    for (const Tray& tray : e->trays) w.Sample("korvel_printd_tray_sheets", "tray=" + Quoted(std::to_string(tray.id)), tray.sheets);
    w.Family("korvel_printd_tray_capacity_sheets", "gauge", "Sheets each input tray holds when full.");
    for (const Tray& tray : e->trays) {
      w.Sample("korvel_printd_tray_capacity_sheets", "tray=" + Quoted(std::to_string(tray.id)), tray.capacity);
    }
    w.Family("korvel_printd_output_sheets", "gauge", "Sheets lying in each output location (delivered sets).");
    for (const OutputBin& bin : e->outputs) w.Sample("korvel_printd_output_sheets", "output=" + Quoted(bin.name), bin.sheets);
    w.Family("korvel_printd_output_capacity_sheets", "gauge", "Sheets each output location takes.");
    for (const OutputBin& bin : e->outputs) {
      w.Sample("korvel_printd_output_capacity_sheets", "output=" + Quoted(bin.name), bin.capacity);
    }
    w.One("korvel_printd_punch_waste_sheets", "gauge", "Punched sheets whose waste is in the container.", e->punchWaste);
  }
  if (const conduit::Snapshot* s = input.snapshot) {
    std::map<std::pair<std::string, std::string>, int> connections;
    std::size_t inFlight = 0;
    for (const auto& c : s->connections) {
      if (c.connected) ++connections[{c.peer.transport.empty() ? "unknown" : c.peer.transport, c.server ? "server" : "client"}];
      inFlight += c.callsInFlight.size();
    }
    w.Family("korvel_printd_connections", "gauge", "The runtime's live connections, by transport and by this end's side.");
    for (const auto& [key, count] : connections) {
      w.Sample("korvel_printd_connections", "transport=" + Quoted(key.first) + ",side=" + Quoted(key.second), count);
    }
    w.One("korvel_printd_calls_in_flight", "gauge", "Calls this process made that wait for their replies.",
          static_cast<double>(inFlight));
    w.Family("korvel_printd_calls_total", "counter", "Requests served, by method.");
    for (const auto& m : s->servedInAll) {
      w.Sample("korvel_printd_calls_total", "method=" + Quoted(decoder::MethodName(m.module, m.method)),
               static_cast<double>(m.calls));
    }
    w.Family("korvel_printd_call_errors_total", "counter", "Requests answered with an error, by method.");
    for (const auto& m : s->servedInAll) {
      w.Sample("korvel_printd_call_errors_total", "method=" + Quoted(decoder::MethodName(m.module, m.method)),
               static_cast<double>(m.errors));
    }
    // The runtime's histogram has a bucket per power of two of nanoseconds;
    // every second boundary from about 1 microsecond to 17 seconds is given,
    // each count exact.
    w.Family("korvel_printd_call_duration_seconds", "histogram",
             "Time from a request taken up to its reply made, by method.");
    for (const auto& m : s->servedInAll) {
      const std::string method = "method=" + Quoted(decoder::MethodName(m.module, m.method));
      std::uint64_t below = 0;
      std::size_t b = 0;
      for (int bound = 10; bound <= 34; bound += 2) {
        for (; b < m.buckets.size() && static_cast<int>(b) + 1 <= bound; ++b) below += m.buckets[b];
        w.Sample("korvel_printd_call_duration_seconds_bucket",
                 method + ",le=" + Quoted(Number(static_cast<double>(std::uint64_t{1} << bound) * 1e-9)),
                 static_cast<double>(below));
      }
      w.Sample("korvel_printd_call_duration_seconds_bucket", method + ",le=\"+Inf\"", static_cast<double>(m.calls));
      w.Sample("korvel_printd_call_duration_seconds_sum", method, static_cast<double>(m.total.count()) * 1e-9);
      w.Sample("korvel_printd_call_duration_seconds_count", method, static_cast<double>(m.calls));
    }
    w.Family("korvel_printd_refusals_total", "counter",
             "Connections the runtime refused or closed before serving them, by reason.");
    for (const auto& [reason, count] : conduit::RefusalCounts()) {
      w.Sample("korvel_printd_refusals_total", "reason=" + Quoted(reason), static_cast<double>(count));
    }
  }
  if (const HttpServer::Counters* h = input.http) {
    w.Family("korvel_printd_console_connections", "gauge", "The console's open connections, by kind.");
    w.Sample("korvel_printd_console_connections", "kind=\"request\"", h->openConnections.load());
    w.Sample("korvel_printd_console_connections", "kind=\"event-stream\"", h->openStreams.load());
    w.Family("korvel_printd_console_connections_limit", "gauge", "The bound on the console's connections, by kind.");
    w.Sample("korvel_printd_console_connections_limit", "kind=\"request\"", input.limits.connections);
    w.Sample("korvel_printd_console_connections_limit", "kind=\"event-stream\"", input.limits.streams);
    w.One("korvel_printd_console_requests_total", "counter", "Requests whose header the console read.",
          static_cast<double>(h->requests.load()));
    w.Family("korvel_printd_console_refusals_total", "counter",
             "Connections and requests the console refused or closed, by reason.");
    const std::pair<const char*, std::uint64_t> reasons[] = {
        {"connections-full", h->connectionsRefused.load()}, {"slow-request-evicted", h->connectionsEvicted.load()},
        {"event-streams-full", h->streamsRefused.load()},   {"header-timeout", h->headerTimeouts.load()},
        {"request-body", h->bodiesRefused.load()},          {"bad-request", h->badRequests.load()},
        {"tls-handshake", h->tlsFailures.load()},           {"event-stream-too-slow", h->streamsDropped.load()},
        {"accept-failed", h->acceptFailures.load()}};
    for (const auto& [reason, count] : reasons) {
      w.Sample("korvel_printd_console_refusals_total", std::string("reason=") + Quoted(reason), static_cast<double>(count));
    }
  }
  return w.Text();
}

}  // namespace printd
