#include "printd/console.h"

#include "common/recovery.h"
#include "common/utf8.h"
#include "decoder/method_table.h"
#include "printd/console_metrics.h"
#include "printd/console_page.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

namespace printd {

using nlohmann::json;
namespace conduit = vemra::proglibs::conduit;

// What the publisher took last: the endpoints answer from it, so that a
// request never waits for the engine or the runtime.
struct Console::View {
  std::string state;   // JSON text
  json stateJson;
  std::optional<Engine::State> engine;
  conduit::Snapshot snapshot;
  std::chrono::steady_clock::time_point engineAnswered{};   // the latest look the engine answered
  std::uint64_t sequence = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kClientsShown = 32, kConnectionsShown = 32, kCallsShown = 8;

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

std::string S(const std::string& text) { return Console::Shown(text); }

json PeerJson(const conduit::PeerIdentity& peer) {
  return json{{"transport", peer.transport}, {"pid", peer.pid},         {"uid", peer.uid},
              {"user", S(peer.user)},        {"address", S(peer.address)}, {"describe", S(peer.Describe())}};
}

long long Micros(std::chrono::nanoseconds ns) { return static_cast<long long>(ns.count() / 1000); }

json MethodsJson(const std::vector<conduit::MethodStats>& methods) {
  json out = json::array();
  for (const auto& m : methods) {
    out.push_back(json{{"method", decoder::MethodName(m.module, m.method)},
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

// The objects of one side of a connection, grouped by interface: a client
// with thousands of progress monitors is one line, not thousands.
json ObjectsJson(const std::vector<conduit::ObjectView>& objects, bool imported) {
  struct Group {
    int count = 0, references = 0, first = 0, last = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& o : objects) {
    Group& g = groups[imported ? ProxyInterface(o.interfaceName) : o.interfaceName];
    g.first = g.count == 0 ? o.id : std::min(g.first, o.id);
    g.last = g.count == 0 ? o.id : std::max(g.last, o.id);
    ++g.count;
    g.references += o.references;
  }
  json out = json::array();
  for (const auto& [name, g] : groups) {
    out.push_back(json{{"interface", S(name)}, {"count", g.count}, {"references", g.references},
                       {"firstId", g.first}, {"lastId", g.last}});
  }
  return out;
}

json ConnectionJson(const conduit::ConnectionView& c) {
  std::map<std::string, int> byMethod;
  for (const auto& call : c.callsInFlight) ++byMethod[decoder::MethodName(call.module, call.method)];
  json calls = json::array();
  for (std::size_t i = 0; i < c.callsInFlight.size() && i < kCallsShown; ++i) {
    const auto& call = c.callsInFlight[i];
    char chain[24];
    std::snprintf(chain, sizeof chain, "%016llx", static_cast<unsigned long long>(call.chain));
    calls.push_back(json{{"objectId", call.objectId},
                         {"method", decoder::MethodName(call.module, call.method)},
                         {"chain", chain},
                         {"ageMs", static_cast<long long>(call.age.count() / 1000)}});
  }
  return json{{"serial", c.serial},
              {"name", "c" + std::to_string(c.serial)},
              {"side", c.server ? "server" : "client"},
              {"connected", c.connected},
              {"peer", PeerJson(c.peer)},
              {"ageS", static_cast<long long>(c.age.count() / 1000)},
              {"exported", ObjectsJson(c.exported, false)},
              {"imported", ObjectsJson(c.imported, true)},
              {"calls", calls},
              {"callsInFlight", c.callsInFlight.size()},
              {"served", MethodsJson(c.served)}};
}

json RuntimeViewJson(const conduit::Snapshot& snapshot, bool withServed) {
  json connections = json::array();
  for (std::size_t i = 0; i < snapshot.connections.size() && i < kConnectionsShown; ++i) {
    json c = ConnectionJson(snapshot.connections[i]);
    if (!withServed) c.erase("served");
    connections.push_back(std::move(c));
  }
  return json{{"taken", TimeText(snapshot.taken)},
              {"connections", connections},
              {"connectionsInAll", snapshot.connections.size()},
              {"servedInAll", MethodsJson(snapshot.servedInAll)}};
}

json TrayJson(const Tray& tray) {
  korvel::MediaInfo media = tray.media;
  return json{{"id", tray.id},
              {"media", S(media.getName())},
              {"weight", media.getWeight()},
              {"width", media.getWidth()},
              {"length", media.getLength()},
              {"sheets", tray.sheets},
              {"capacity", tray.capacity}};
}

json SetJson(const Engine::SetView& set) {
  json out{{"id", set.id},
           {"name", S(set.name)},
           {"client", S(set.client)},
           {"job", S(set.job)},
           {"output", S(set.output)},
           {"opened", set.opened},
           {"printed", set.printed},
           {"failed", set.failed},
           {"closed", set.closed}};
  if (!set.outcome.empty()) {
    out["outcome"] = set.outcome;
    out["agoS"] = set.finishedAgo.count() / 1000;
  }
  return out;
}

json DeviceJson(const Engine::State& state) {
  json trays = json::array(), outputs = json::array(), sets = json::array(), finished = json::array(),
       path = json::array(), printed = json::array(), holds = json::array();
  for (const Tray& tray : state.trays) trays.push_back(TrayJson(tray));
  // Sheets land in their set's output as they are printed; the engine counts
  // them there once the set is delivered.
  std::map<std::string, int> landing;
  for (const auto& set : state.sets) landing[set.output] += set.printed;
  for (const OutputBin& bin : state.outputs) {
    outputs.push_back(json{{"name", S(bin.name)}, {"sheets", bin.sheets}, {"landing", landing[bin.name]},
                           {"capacity", bin.capacity}});
  }
  for (std::size_t i = 0; i < state.sets.size() && i < Engine::kFinishedShown; ++i) sets.push_back(SetJson(state.sets[i]));
  for (const auto& set : state.finished) finished.push_back(SetJson(set));
  for (const auto& sheet : state.queue) {
    path.push_back(json{{"set", S(sheet.set)}, {"index", sheet.index}, {"inPath", sheet.inPath}});
  }
  for (const auto& sheet : state.printed) printed.push_back(json{{"set", S(sheet.set)}, {"index", sheet.index}});
  for (std::size_t i = 0; i < state.holds.size(); ++i) {
    holds.push_back(json{{"text", S(korvel_tools::Describe(state.holds[i]))},
                         {"todo", S(korvel_tools::ToDo(state.holds[i]))},
                         {"kind", i < state.holdKinds.size() ? ContradictionKindName(state.holdKinds[i]) : "?"}});
  }
  return json{{"trays", trays},
              {"outputs", outputs},
              {"punchWaste", state.punchWaste},
              {"punchWasteCapacity", state.punchWasteCapacity},
              {"sets", sets},
              {"setsInAll", state.sets.size()},
              {"finished", finished},
              {"paperPath", path},
              {"waiting", state.waiting},
              {"printed", printed},
              {"holds", holds},
              {"printedTotal", state.printedTotal},
              {"busy", state.busy}};
}

// A JSON merge patch (RFC 7386) that turns `from` into `to`. The view holds
// no null, so a null in the patch always means "gone".
json MergePatch(const json& from, const json& to) {
  if (!from.is_object() || !to.is_object()) return to;
  json patch = json::object();
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (!to.contains(it.key())) patch[it.key()] = nullptr;
  }
  for (auto it = to.begin(); it != to.end(); ++it) {
    const auto old = from.find(it.key());
    if (old == from.end()) {
      patch[it.key()] = it.value();
    } else if (*old != it.value()) {
      patch[it.key()] = old->is_object() && it.value().is_object() ? MergePatch(*old, it.value()) : it.value();
    }
  }
  return patch;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "[::1]" for an IPv6 address, the rest as it is.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "*"; }

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

HttpResponse Text(int status, const std::string& text) {
  HttpResponse response;
  response.status = status;
  response.body = text + "\n";
  return response;
}

}  // namespace

std::string Console::Shown(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  const auto marked = [&](std::uint32_t code) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "[U+%04X]", static_cast<unsigned>(code));
    out += mark;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (characters == limit) {
      out += "\xE2\x80\xA6";   // …
      break;
    }
    std::uint32_t code = 0;
    const std::size_t length = korvel_tools::Utf8Sequence(text, i, code);
    ++characters;
    if (length == 0) {
      out += "\xEF\xBF\xBD";   // U+FFFD
      ++i;
      continue;
    }
    const bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
    const bool bidi = code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (control || bidi) {
      marked(code);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

bool Console::IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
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

std::string Console::CheckOptions(const Options& options) {
  if (IsLoopback(options.host)) return {};
  if (options.tls.certificate.empty() || options.tls.privateKey.empty()) {
    return "the console at " + Bracketed(options.host) +
           " listens beyond loopback, where it is served over HTTPS with the print server's certificate: give "
           "--tls-cert and --tls-key (or listen on loopback, e.g. --console 127.0.0.1:PORT)";
  }
  if (options.control && options.tls.trustAnchors.empty() && options.token.empty()) {
    return "--console-control beyond loopback needs a way to know an operator: --tls-ca (the CAs of the "
           "operators' client certificates) or --console-token-file (a bearer token)";
  }
  return {};
}

bool Console::ReadTokenFile(const std::string& path, std::string& token, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    problem = "cannot read the console's token file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    problem = "the console's token file " + path + " is no regular file";
  } else if ((info.st_mode & 077) != 0) {
    problem = "the console's token file " + path + " can be read or written by others than its owner (mode " +
              [&] {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
                return std::string(mode);
              }() +
              "); make it chmod 600";
  } else {
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) text.assign(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!problem.empty()) return false;
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const bool visible = std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  if (text.size() < 16 || !visible) {
    problem = "the console's token file " + path +
              " holds no token: its first line is the token, at least 16 visible ASCII characters, no spaces";
    return false;
  }
  token = text;
  return true;
}

Console::Console(Options options, std::shared_ptr<Engine> engine, std::shared_ptr<Clients> clients,
                 std::shared_ptr<Log> log)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      clients_(std::move(clients)),
      log_(std::move(log)) {}

Console::~Console() { Stop(); }

std::string Console::Url() const {
  return std::string(server_ && server_->Tls() ? "https" : "http") + "://" + Bracketed(options_.host) + ":" +
         std::to_string(port_) + "/";
}

std::string Console::Reach() const {
  const std::string where = Bracketed(options_.host) + ":" + std::to_string(port_);
  std::string watch = Loopback() ? "anyone on this machine who reaches " + where + " can watch the printer"
                                 : "whoever reaches " + where + " can watch the printer (over HTTPS)";
  watch += " and read its metrics";
  std::string act;
  if (!options_.control) {
    act = "nobody can press its buttons (no --console-control)";
  } else {
    std::vector<std::string> ways;
    if (!options_.tls.trustAnchors.empty() && !Loopback()) ways.push_back("a client certificate from the CAs of --tls-ca");
    if (!options_.token.empty()) ways.push_back("the token of --console-token-file");
    if (ways.empty()) {
      act = "anyone on this machine can press its buttons (raise and resolve holds)";
    } else {
      act = "its buttons need " + ways[0] + (ways.size() > 1 ? " or " + ways[1] : std::string());
    }
  }
  return "the console: " + watch + "; " + act;
}

bool Console::HostAllowed(const std::string& header) const {
  std::string host = Lower(header), port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty() && port != ":" + std::to_string(port_)) return false;
  if (host.size() > 1 && host.back() == '.') host.pop_back();   // "localhost." is localhost
  return hosts_.count(host) != 0;
}

std::string Console::Unauthorized(const HttpRequest& request, int& status) const {
  status = 403;
  if (!options_.control) return "the console was started without --console-control";
  if (request.Header("x-korvel-console") != "1") return "a control request carries the header X-Korvel-Console: 1";
  const bool needsOperator = !Loopback() || !options_.token.empty();
  if (!needsOperator) return {};
  if (request.verifiedClient) return {};
  const std::string authorization = request.Header("authorization");
  const std::string scheme = "bearer ";
  if (!options_.token.empty() && authorization.size() > scheme.size() &&
      Lower(authorization.substr(0, scheme.size())) == scheme) {
    // Digests of equal length, compared in constant time: neither the
    // token's bytes nor its length show in how long a wrong one takes.
    const auto given = Digest(authorization.substr(scheme.size()));
    const auto wanted = Digest(options_.token);
    if (CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0) return {};
    return "the operator's token is not the one of --console-token-file";
  }
  status = 401;
  if (!options_.token.empty() && !options_.tls.trustAnchors.empty() && request.tls) {
    return "the buttons need an operator: a client certificate from the console's CAs, or its token "
           "(Authorization: Bearer TOKEN)";
  }
  if (!options_.token.empty()) return "the buttons need the operator's token (Authorization: Bearer TOKEN)";
  return "the buttons need an operator's client certificate from the console's CAs";
}

// What a button needs besides the control header, for the page: "nothing",
// "token", "certificate" or "certificate or token".
std::string Console::ControlNeeds() const {
  const bool certificate = !Loopback() && !options_.tls.trustAnchors.empty();
  const bool token = !options_.token.empty();
  if (!options_.control || (Loopback() && !token)) return "nothing";
  if (certificate && token) return "certificate or token";
  return token ? "token" : "certificate";
}

std::string Console::RuntimeJson() { return Dump(RuntimeViewJson(conduit::TakeSnapshot(), true)); }

std::string Console::StateJson() {
  TakeView();
  std::lock_guard<std::mutex> lock(mutex_);
  return view_->state;
}

std::string Console::MetricsText() {
  std::shared_ptr<const View> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  MetricsInput input;
  if (view && view->engine) input.engine = &*view->engine;
  if (view) input.snapshot = &view->snapshot;
  input.http = server_ ? &server_->Stats() : nullptr;
  input.limits = options_.limits;
  input.engineAnswers = view && view->engine.has_value();
  return WriteMetrics(input);
}

// Takes the view: the engine's state (waiting for the engine at most a
// moment), the clients and the runtime, made small for the page.
void Console::TakeView() {
  auto view = std::make_shared<View>();
  view->engine = engine_->Look(std::chrono::milliseconds(500));
  view->snapshot = conduit::TakeSnapshot();
  json clients = json::array();
  std::size_t clientsInAll = 0;
  for (const auto& client : clients_->All()) {
    const Client::Info info = client->Describe();
    if (info.serial == 0 && info.deviceClients.empty() && info.suspendClients.empty()) continue;
    if (++clientsInAll > kClientsShown) continue;
    std::vector<std::string> registered;
    for (const auto& name : info.deviceClients) registered.push_back(S(name));
    for (const auto& name : info.suspendClients) registered.push_back(S(name));
    clients.push_back(json{{"name", S(info.name)},
                           {"serial", info.serial},
                           {"peer", PeerJson(info.identity)},
                           {"registered", registered},
                           {"queuedCallbacks", info.queued},
                           {"inCallback", S(info.inCall)},
                           {"inCallbackMs", static_cast<long long>(info.inCallFor.count())}});
  }
  json state{{"clients", clients},
             {"clientsInAll", clientsInAll},
             {"control", options_.control},
             {"controlNeeds", ControlNeeds()},
             {"runtime", RuntimeViewJson(view->snapshot, false)}};
  if (view->engine) state["device"] = DeviceJson(*view->engine);
  std::lock_guard<std::mutex> lock(mutex_);
  view->engineAnswered = view->engine ? Clock::now() : (view_ ? view_->engineAnswered : Clock::time_point{});
  const bool changed = !view_ || view_->stateJson != state;
  view->sequence = changed ? ++sequence_ : sequence_;
  state["sequence"] = view->sequence;
  view->state = Dump(state);
  if (view_ && changed && server_) {
    json previous = view_->stateJson;
    json patch = MergePatch(previous, state);
    server_->Broadcast(view->sequence, "event: patch\ndata: " + Dump(patch) + "\n\n");
  }
  state.erase("sequence");
  view->stateJson = std::move(state);
  view_ = std::move(view);
}

void Console::Publish() {
  auto lastSent = Clock::now();
  std::uint64_t lastSequence = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, options_.interval, [this] { return stopping_ || again_; });
      if (stopping_) return;
      again_ = false;
    }
    TakeView();
    std::uint64_t sequence;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sequence = sequence_;
    }
    const auto now = Clock::now();
    if (sequence != lastSequence) {
      lastSequence = sequence;
      lastSent = now;
    } else if (now - lastSent > std::chrono::seconds(15)) {
      // Keeps idle streams from being closed along the way.
      server_->Broadcast(0, ": still here\n\n");
      lastSent = now;
    }
  }
}

HttpResponse Console::Handle(const HttpRequest& request) {
  HttpResponse response;
  if (!HostAllowed(request.Header("host"))) {
    response = Text(403, "the console answers requests addressed to the names and addresses it listens at "
                         "(--console-host adds more)");
  } else if (request.path == "/api/raise" || request.path == "/api/resolve") {
    response = request.method == "POST" ? Control(request) : Text(405, "a control request is a POST");
    if (request.method != "POST") response.headers.emplace_back("Allow", "POST");
  } else if (request.method != "GET" && request.method != "HEAD") {
    response = Text(405, "the console's pages are read with GET");
    response.headers.emplace_back("Allow", "GET, HEAD");
  } else if (request.path == "/" || request.path == "/index.html") {
    response.body = kConsolePage;
    response.contentType = "text/html; charset=utf-8";
  } else if (request.path == "/console.js") {
    response.body = kConsoleScript;
    response.contentType = "text/javascript; charset=utf-8";
  } else if (request.path == "/console.css") {
    response.body = kConsoleStyle;
    response.contentType = "text/css; charset=utf-8";
  } else if (request.path == "/api/state" || request.path == "/api/runtime" || request.path == "/api/events") {
    std::shared_ptr<const View> view;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      view = view_;
    }
    response.contentType = "application/json";
    if (request.path == "/api/state") {
      response.body = view->state;
    } else if (request.path == "/api/runtime") {
      // Taken now: a tool that asks for it (korvel-inspect --live) wants the
      // moment it asks, and a snapshot does not wait for the engine.
      response.body = RuntimeJson();
    } else {
      response.contentType = "text/event-stream";
      response.stream = true;
      response.streamSequence = view->sequence;
      response.body = "retry: 2000\nevent: state\ndata: " + view->state + "\n\n";
    }
  } else if (request.path == "/metrics") {
    response.body = MetricsText();
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
  } else if (request.path == "/healthz") {
    std::chrono::steady_clock::time_point answered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answered = view_->engineAnswered;
    }
    const bool healthy = answered != Clock::time_point{} && Clock::now() - answered < std::chrono::seconds(5);
    response = healthy ? Text(200, "ok") : Text(503, "the engine does not answer");
  } else {
    response = Text(404, "the console has no " + S(request.path));
  }
  response.headers.emplace_back("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("Cache-Control", "no-store");
  if (request.tls) response.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return response;
}

HttpResponse Console::Control(const HttpRequest& request) {
  int status = 403;
  if (const std::string why = Unauthorized(request, status); !why.empty()) {
    HttpResponse refused = Text(status, why);
    if (status == 401 && !options_.token.empty()) {
      refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"korvel-printd console\"");
    }
    return refused;
  }
  // Who pressed it, for the log: the connection, and the operator's
  // certificate where there is one (never the token).
  std::string who = "the console (" + request.peer;
  if (request.verifiedClient) who += ", certificate " + S(request.clientSubject);
  who += ")";
  const auto pressed = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    again_ = true;
    wake_.notify_all();
  };
  if (request.path == "/api/raise") {
    const auto kind = ContradictionKindFromName(request.Param("kind"));
    if (!kind) return Text(400, "kind is one of tray-empty, output-full, waste-full");
    log_->Write(Log::kJobs, who + " raises " + ContradictionKindName(*kind));
    engine_->Raise(*kind);
    pressed();
    HttpResponse done;
    done.contentType = "application/json";
    done.body = "{\"raised\":true}";
    return done;
  }
  std::shared_ptr<const View> view;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view = view_;
  }
  // The hold the page shows (the view is at most a moment old; the engine
  // answers a resolution that fits nothing by asking again).
  if (!view->engine || view->engine->holds.empty()) return Text(409, "nothing holds the engine");
  korvel::RuntimeContradiction first = view->engine->holds.front();
  engine_->Recondition(korvel_tools::FittingAction(first.getRuntimeContradiction()), "the console");
  pressed();
  HttpResponse done;
  done.contentType = "application/json";
  done.body = "{\"resolving\":true}";
  return done;
}

bool Console::Start(std::string& problem) {
  if (problem = CheckOptions(options_); !problem.empty()) return false;
  server_ = std::make_unique<HttpServer>(options_.limits, [this](const HttpRequest& request) { return Handle(request); });
  if (!Loopback() && !server_->UseTls(options_.tls, problem)) return false;
  if (!server_->Listen(options_.host, options_.port, problem)) return false;
  port_ = server_->Port();

  // The names a request may give as its Host.
  hosts_.insert(Lower(Bracketed(options_.host)));
  hosts_.insert(Lower(Bracketed(server_->BoundAddress())));
  for (const std::string& name : options_.names) hosts_.insert(Lower(Bracketed(name)));
  const bool wildcard = IsWildcard(options_.host) || IsWildcard(server_->BoundAddress());
  if (Loopback() || wildcard) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) hosts_.insert(name);
  }
  if (!Loopback()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
      hosts_.insert(Lower(name));
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found->ai_canonname != nullptr) hosts_.insert(Lower(found->ai_canonname));
        ::freeaddrinfo(found);
      }
    }
  }
  if (wildcard) {
    // Every address of the machine's interfaces.
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
      for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
          ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
          hosts_.insert(text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;   // would need a zone
          ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
          hosts_.insert("[" + std::string(text) + "]");
        }
      }
      ::freeifaddrs(interfaces);
    }
  }

  TakeView();
  server_->Start();
  publisher_ = std::thread([this] { Publish(); });
  return true;
}

void Console::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (publisher_.joinable()) publisher_.join();
  if (server_) server_->Stop();
}

}  // namespace printd
