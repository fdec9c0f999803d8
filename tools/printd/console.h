// The simulator's console: a small web page that shows the simulated
// printer live, for a person to watch a job producer against it.
//
//   korvel-printd --console 127.0.0.1:8080            watch
//   korvel-printd --console 8080 --console-control    watch, and raise and resolve holds
//
// What it serves (the page and its script are in the program; nothing is
// fetched from elsewhere):
//   GET  /                 the page
//   GET  /console.js, /console.css
//   GET  /api/state        everything below, as JSON
//   GET  /api/runtime      the runtime's view alone (runtime_view.h), with
//                          the interface's method names; korvel-inspect --live reads it
//   GET  /api/events       server-sent events: the state, once a second and
//                          at once when asked
//   POST /api/raise?kind=tray-empty|output-full|waste-full    (with --console-control)
//   POST /api/resolve      sends the action that resolves the first hold (with --console-control)
//
// The state: the trays with their media and levels, the paper path, the
// outputs, the sets and sheets in progress per client, what holds the
// engine, the connected clients with who they are, and the runtime's
// connections with their objects, calls in flight and served methods.
//
// Safety. The console listens on loopback unless an address is given. Texts
// from clients (names, media, output names) reach the page only as JSON
// strings, which the script puts into the page as text, never as markup;
// the page forbids every script but its own (Content-Security-Policy). A
// control request must carry the header "X-Korvel-Console: 1", which a page
// of another site cannot send without the console's consent (which it never
// gives), so that no other page in the operator's browser can press a button.
// On loopback the console answers only requests whose Host names loopback,
// so that a name pointed at 127.0.0.1 does not make another site its origin.
#ifndef KORVEL_TOOLS_PRINTD_CONSOLE_H
#define KORVEL_TOOLS_PRINTD_CONSOLE_H

#include "printd/clients.h"
#include "printd/engine.h"
#include "printd/log.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace printd {

class Console {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;          // 0: any free port (see Port())
    bool control = false;  // offer the buttons
  };

  // "PORT" or "HOST:PORT"; false with `problem` set when the text is neither.
  static bool ParseAddress(const std::string& text, Options& options, std::string& problem);
  // Whether `host` (as ParseAddress leaves it) is this machine's loopback.
  static bool IsLoopback(const std::string& host);
  // Whether a request's Host header names a loopback console at `port`.
  static bool LoopbackHostHeader(const std::string& header, int port);

  Console(Options options, std::shared_ptr<Engine> engine, std::shared_ptr<Clients> clients,
          std::shared_ptr<Log> log);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Binds and starts serving on a thread of its own; false with `problem`
  // when the address cannot be bound.
  bool Start(std::string& problem);
  void Stop();
  int Port() const { return port_; }
  const std::string& Host() const { return options_.host; }

  // The JSON texts the endpoints serve.
  std::string StateJson();
  static std::string RuntimeJson();

 private:
  const Options options_;
  const std::shared_ptr<Engine> engine_;
  const std::shared_ptr<Clients> clients_;
  const std::shared_ptr<Log> log_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;   // raised by a control request, so the event streams send at once
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CONSOLE_H
