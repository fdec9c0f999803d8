// The simulator's console: a small web page that shows the simulated
// printer live, for a person to watch a job producer against it, and the
// figures a fleet's monitoring scrapes.
//
//   korvel-printd --console 127.0.0.1:8080            watch
//   korvel-printd --console 8080 --console-control    watch, and raise and resolve holds
//   korvel-printd --console 0.0.0.0:8443 --console-control --tls-cert ... --tls-key ...
//       --tls-ca operators-ca.crt                     over HTTPS; the buttons need an operator's certificate
//
// What it serves (the page and its script are in the program; nothing is
// fetched from elsewhere):
//   GET  /                 the page
//   GET  /console.js, /console.css
//   GET  /api/state        the view below, as JSON
//   GET  /api/runtime      the runtime's view alone (runtime_view.h), with
//                          the interface's method names; korvel-inspect --live reads it
//   GET  /api/events       server-sent events: "state" (the whole view) first,
//                          then "patch" (a JSON merge patch of what changed),
//                          at most two a second
//   GET  /metrics          the Prometheus text format (docs/guide.md lists the names)
//   GET  /healthz          200 "ok" while the engine answers, else 503
//   POST /api/raise?kind=tray-empty|output-full|waste-full    (with --console-control)
//   POST /api/resolve      sends the action that resolves the first hold (with --console-control)
//
// The view stays small whatever the job: the paper path as its next sheets
// and a count, the sets in progress and those finished in the last minute
// (at most 16 of each), at most 32 clients and connections, and the
// runtime's objects grouped by interface with counts. Texts from clients
// are cut at kTextLimit characters and their bidirectional and other
// control characters are shown as [U+XXXX], so no text can reorder or hide
// what stands beside it.
//
// Safety. The console listens on loopback unless an address is given;
// beyond loopback (anything outside 127.0.0.0/8 and ::1) it is served over
// HTTPS with the print server's certificate. Texts from clients reach the
// page only as JSON strings, which the script puts into the page as text,
// never as markup; the page forbids every script but its own
// (Content-Security-Policy) and being framed. A control request must carry
// the header "X-Korvel-Console: 1", which a page of another site cannot send
// without the console's consent (which it never gives). Every request must
// name the console in its Host header (the address it listens at, the
// machine's own names and addresses, and the names of --console-host), so
// that a name an attacker points at the machine (DNS rebinding) does not make
// another site the console's origin. Beyond loopback, and wherever a token
// file is given, the buttons also need an operator: a client certificate
// that the CAs of --tls-ca vouch for, or "Authorization: Bearer TOKEN" with
// the token of --console-token-file (compared in constant time, never logged).
//
// The HTTP server (http_server.h) bounds connections, event streams and
// header times apart from the print service, and reads no request body.
#ifndef KORVEL_TOOLS_PRINTD_CONSOLE_H
#define KORVEL_TOOLS_PRINTD_CONSOLE_H

#include "printd/clients.h"
#include "printd/engine.h"
#include "printd/http_server.h"
#include "printd/log.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace printd {

class Console {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;          // 0: any free port (see Port())
    bool control = false;  // offer the buttons
    std::vector<std::string> names;   // more names the console answers to (--console-host)
    HttpServer::TlsFiles tls;         // the print server's; used beyond loopback
    std::string token;                // an operator's bearer token; empty: none
    HttpServer::Limits limits;
    std::chrono::milliseconds interval{500};   // how often the view is taken and changes are sent
  };
  // Texts from clients are cut after this many characters.
  static constexpr std::size_t kTextLimit = 1000;

  // "PORT" or "HOST:PORT"; false with `problem` set when the text is neither.
  static bool ParseAddress(const std::string& text, Options& options, std::string& problem);
  // Whether `host` (as ParseAddress leaves it) is this machine's loopback:
  // 127.0.0.0/8, ::1 or localhost.
  static bool IsLoopback(const std::string& host);
  // What keeps `options` from serving, as a usage error; empty when nothing.
  static std::string CheckOptions(const Options& options);
  // Reads an operator's token from the first line of `path`; false with
  // `problem` when the file cannot be read, is readable or writable by
  // others than its owner, or holds no token of at least 16 visible characters.
  static bool ReadTokenFile(const std::string& path, std::string& token, std::string& problem);
  // `text` for a page or a terminal: invalid UTF-8 replaced, bidirectional
  // and other control characters shown as [U+XXXX], cut after `limit`
  // characters with "…" when longer.
  static std::string Shown(const std::string& text, std::size_t limit = kTextLimit);

  Console(Options options, std::shared_ptr<Engine> engine, std::shared_ptr<Clients> clients,
          std::shared_ptr<Log> log);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Binds and starts serving; false with `problem` when it cannot (the
  // address is taken, the TLS files cannot be used).
  bool Start(std::string& problem);
  void Stop();
  int Port() const { return port_; }
  const std::string& Host() const { return options_.host; }
  // "http://127.0.0.1:8080/", "https://[::]:8443/".
  std::string Url() const;
  // Who can watch and who can press the buttons, for the log at start.
  std::string Reach() const;

  // The JSON texts the endpoints serve, taken now.
  std::string StateJson();
  static std::string RuntimeJson();
  std::string MetricsText();

 private:
  struct View;
  HttpResponse Handle(const HttpRequest& request);
  HttpResponse Control(const HttpRequest& request);
  bool HostAllowed(const std::string& header) const;
  // Empty when the request may press a button, else why not (status in `status`).
  std::string Unauthorized(const HttpRequest& request, int& status) const;
  std::string ControlNeeds() const;
  void Publish();
  void TakeView();
  bool Loopback() const { return IsLoopback(options_.host); }

  const Options options_;
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Clients> clients_;
  const std::shared_ptr<Log> log_;
  std::unique_ptr<HttpServer> server_;
  std::set<std::string> hosts_;   // Host header values (lower case, without port) that name the console
  int port_ = 0;
  std::thread publisher_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool again_ = false;   // a button was pressed: take the view at once
  // The latest view, and what the endpoints answer from it (under mutex_).
  std::shared_ptr<const View> view_;
  std::uint64_t sequence_ = 0;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CONSOLE_H
