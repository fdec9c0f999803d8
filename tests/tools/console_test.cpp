// korvel-printd's console, as an operator and a browser meet it: its JSON
// endpoints directly, and its page in headless Chromium during a running
// job held by a contradiction, resolved with the page's own button. The
// browser is driven over its debugging pipe (file descriptors 3 and 4,
// messages of JSON ended by a NUL byte), which needs no network port.
// Screenshots are written into the build folder as the test's artifacts.
#include "support/process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace test_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;
const std::string kArtifacts = KORVEL_ARTIFACT_DIR;

// The console's port, from the line the server logs.
int ConsolePort(Child& server) {
  const auto until = Clock::now() + seconds(10);
  const std::regex port("console at http://127\\.0\\.0\\.1:([0-9]+)/");
  while (Clock::now() < until) {
    std::smatch found;
    const std::string out = server.OutputSoFar();
    if (std::regex_search(out, found, port)) return std::stoi(found[1]);
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

std::unique_ptr<Child> StartServer(const std::vector<std::string>& flags) {
  auto server = std::make_unique<Child>(kPrintd, flags);
  EXPECT_TRUE(server->WaitForOutput("korvel-printd is serving", seconds(10))) << server->OutputSoFar();
  return server;
}

void StopServer(Child& server) {
  server.Signal(SIGTERM);
  const Finished end = server.Wait(seconds(15));
  EXPECT_EQ(end.exitCode, 0) << end.All();
}

TEST(Console, ServesTheStateAsJsonAndRefusesControlWithoutItsFlagOrHeader) {
  auto server = StartServer({"--ppm", "6000", "--console", "0"});
  const int port = ConsolePort(*server);
  ASSERT_GT(port, 0) << server->OutputSoFar();
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(seconds(5));

  const auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/console.js\""));
  EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'self'"));

  const auto state = http.Get("/api/state");
  ASSERT_TRUE(state);
  const json parsed = json::parse(state->body);
  EXPECT_EQ(parsed["control"], false);
  ASSERT_EQ(parsed["device"]["trays"].size(), 2u);
  EXPECT_EQ(parsed["device"]["trays"][0]["media"], "plain");
  EXPECT_EQ(parsed["device"]["outputs"][0]["name"], "stacker");
  EXPECT_TRUE(parsed["device"]["holds"].empty());

  for (const char* path : {"/api/resolve", "/api/raise?kind=tray-empty"}) {
    const auto refused = http.Post(path, httplib::Headers{{"X-Korvel-Console", "1"}}, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << path << ": no --console-control";
  }
  // A page of a site whose name points at 127.0.0.1 sends its own name as the host.
  const auto rebound = http.Get("/api/state", httplib::Headers{{"Host", "attacker.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_THAT(rebound->body, Not(HasSubstr("trays")));
  for (const std::string& host : {std::string("localhost"), "[::1]:" + std::to_string(port)}) {
    const auto local = http.Get("/api/state", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200) << host;
  }
  StopServer(*server);

  server = StartServer({"--ppm", "6000", "--console", "0", "--console-control"});
  const int controlPort = ConsolePort(*server);
  httplib::Client control("127.0.0.1", controlPort);
  const auto noHeader = control.Post("/api/raise?kind=tray-empty", "", "text/plain");
  ASSERT_TRUE(noHeader);
  EXPECT_EQ(noHeader->status, 403) << "a page of another site cannot send the header";
  const auto badKind = control.Post("/api/raise?kind=flood", httplib::Headers{{"X-Korvel-Console", "1"}}, "", "text/plain");
  ASSERT_TRUE(badKind);
  EXPECT_EQ(badKind->status, 400);
  const auto raised =
      control.Post("/api/raise?kind=output-full", httplib::Headers{{"X-Korvel-Console", "1"}}, "", "text/plain");
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->status, 200);
  EXPECT_TRUE(server->WaitForOutput("HOLD: output stacker is full (OUTPUT_FULL)", seconds(5)));
  // The view is taken twice a second, and at once after a button.
  json held;
  for (const auto until = Clock::now() + seconds(5); Clock::now() < until;) {
    held = json::parse(control.Get("/api/state")->body);
    if (!held["device"]["holds"].empty()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(held["device"]["holds"].size(), 1u) << held.dump(1);
  EXPECT_EQ(held["device"]["holds"][0]["todo"], "empty output stacker (REMOVE_SHEETS)");
  const auto resolved = control.Post("/api/resolve", httplib::Headers{{"X-Korvel-Console", "1"}}, "", "text/plain");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, 200);
  EXPECT_TRUE(server->WaitForOutput("resolved: output stacker is full", seconds(5)));
  StopServer(*server);
}

TEST(Console, TheRuntimeViewNamesEachConnectionsPeerObjectsAndMethods) {
  auto server = StartServer({"--ppm", "60", "--console", "0"});   // a sheet a second: the job stays a while
  const int port = ConsolePort(*server);
  // The client holds its printer and set only while it submits: a long job
  // keeps them for a second or more, even on a loaded machine.
  Child job(kSubmit, {"--sheets", "5000", "--time-limit", "30"});
  ASSERT_TRUE(job.WaitForOutput("progress: 0/5000", seconds(10))) << job.OutputSoFar();

  httplib::Client http("127.0.0.1", port);
  // The job's first page may still be on its way when its progress shows.
  json runtime;
  for (const auto until = std::chrono::steady_clock::now() + seconds(10);;) {
    runtime = json::parse(http.Get("/api/runtime")->body);
    bool paged = false;
    for (const auto& m : runtime["servedInAll"]) paged = paged || m["method"] == "Sheet.submitPage1";
    if (paged || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(runtime["connections"].size(), 1u) << runtime.dump(2);
  const json& c = runtime["connections"][0];
  EXPECT_EQ(c["side"], "server");
  EXPECT_EQ(c["peer"]["pid"], job.Pid());
  EXPECT_EQ(c["peer"]["transport"], "local");
  std::set<std::string> exported, imported, methods;
  for (const auto& o : c["exported"]) exported.insert(o["interface"].get<std::string>());
  for (const auto& o : c["imported"]) imported.insert(o["interface"].get<std::string>());
  for (const auto& m : runtime["servedInAll"]) methods.insert(m["method"].get<std::string>());
  EXPECT_THAT(exported, ::testing::IsSupersetOf({"PrintDevice", "Printer", "Set"})) << job.OutputSoFar();
  EXPECT_THAT(imported, ::testing::IsSupersetOf({"PrintDeviceClient", "PrinterSuspendClient", "ProgressMonitor"}));
  EXPECT_THAT(methods, ::testing::IsSupersetOf({"root request", "PrintDevice.registerClient", "Printer.openSet",
                                               "Set.openSheet", "Sheet.submitPage1"}));

  // korvel-inspect shows the same view of the running server.
  const Finished live = RunProgram(kInspect, {"--live", std::to_string(port)}, {}, seconds(10));
  EXPECT_EQ(live.exitCode, 0) << live.All();
  EXPECT_THAT(live.out, HasSubstr("server end, pid " + std::to_string(job.Pid())));
  EXPECT_THAT(live.out, ::testing::ContainsRegex("imported: PrintDeviceClient#1 x1, PrinterSuspendClient#2 x1"));
  EXPECT_THAT(live.out, HasSubstr("Printer.openSet"));
  // Thousands of progress monitors are one line, not thousands of entries on one.
  EXPECT_THAT(live.out, ::testing::ContainsRegex("ProgressMonitor(#[0-9]+ x[0-9]+|: [0-9]+ objects \\(#[0-9]+ to #[0-9]+\\))"));
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < live.out.size(); at = end + 1) {
    end = live.out.find('\n', at);
    if (end == std::string::npos) end = live.out.size();
    longest = std::max(longest, end - at);
  }
  EXPECT_LT(longest, 200u) << live.out;
  job.Kill();
  // Where no console answers, it says so.
  const Finished none = RunProgram(kInspect, {"--live", "127.0.0.1:1"}, {}, seconds(10));
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_THAT(none.err, HasSubstr("no console answers at 127.0.0.1:1"));
  StopServer(*server);
}

// Headless Chromium, driven over its debugging pipe.
class Browser {
 public:
  // Empty when no chromium is installed.
  static std::string Program() {
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
  }

  // `window`: "WIDTH,HEIGHT" in pixels.
  explicit Browser(const std::string& program, const std::string& window = "1200,1400") {
    int toBrowser[2], fromBrowser[2];
    if (::pipe(toBrowser) != 0 || ::pipe(fromBrowser) != 0) throw std::runtime_error("pipe");
    char profile[] = "/tmp/korvel-chromium-XXXXXX";
    if (::mkdtemp(profile) == nullptr) throw std::runtime_error("mkdtemp");
    profile_ = profile;
    std::vector<std::string> arguments = {program,
                                          "--headless",
                                          "--disable-gpu",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--user-data-dir=" + profile_,
                                          "--remote-debugging-pipe",
                                          "--window-size=" + window};
    // The sandbox needs a user namespace that root does not get here.
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.push_back("about:blank");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The browser reads fd 3 and writes fd 4. Move the ends above them first.
      const int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
      const int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      for (int fd = 5; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> argv;
      for (auto& a : arguments) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    write_ = toBrowser[1];
    read_ = fromBrowser[0];
  }

  ~Browser() {
    ::close(write_);
    ::close(read_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);   // our own child, by its id
      ::waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + profile_ + "'").c_str());
  }

  // Sends one command and waits (bounded) for its answer; the answer's
  // "result", or throws with its error.
  json Call(const std::string& method, json params = json::object(), const std::string& session = {}) {
    const int id = ++lastId_;
    json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    if (::write(write_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("cannot write to the browser");
    }
    const auto until = Clock::now() + seconds(20);
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
        const json answer = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (answer.value("id", -1) != id) continue;   // an event, or another answer
        if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
        return answer["result"];
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) throw std::runtime_error(method + ": no answer from the browser");
      pollfd wait{read_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(read_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("the browser closed its pipe");
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Opens `url` in a new page; the session to address it with.
  std::string Open(const std::string& url) {
    const json target = Call("Target.createTarget", {{"url", url}});
    return Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
  }

  json Evaluate(const std::string& session, const std::string& expression) {
    const json result = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
    return result["result"].value("value", json());
  }

  // Waits until `expression` is true in the page.
  bool WaitFor(const std::string& session, const std::string& expression, milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (Evaluate(session, "!!(" + expression + ")") == true) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  // A PNG of the page, written to `path`.
  void Screenshot(const std::string& session, const std::string& path) {
    const json shot = Call("Page.captureScreenshot", {{"format", "png"}}, session);
    const std::string png = Base64Decode(shot["data"].get<std::string>());
    std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  }

 private:
  static std::string Base64Decode(const std::string& text) {
    std::string out;
    std::uint32_t value = 0;   // the bits not yet written, at most 14 of them
    int bits = -8;
    for (const unsigned char c : text) {
      int digit;
      if (c >= 'A' && c <= 'Z') digit = c - 'A';
      else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
      else if (c >= '0' && c <= '9') digit = c - '0' + 52;
      else if (c == '+') digit = 62;
      else if (c == '/') digit = 63;
      else continue;
      value = ((value << 6) | static_cast<std::uint32_t>(digit)) & 0xffffffu;
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((value >> bits) & 0xff);
        bits -= 8;
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int write_ = -1, read_ = -1;
  int lastId_ = 0;
  std::string buffer_, profile_;
};

TEST(Console, InABrowserTheJobsHoldIsShownAndResolvedFromThePage) {
  const std::string chromium = Browser::Program();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed, so the console's page is not tried in a browser "
                    "(scripts/install-deps installs it)";
  }
  auto server = StartServer({"--ppm", "600", "--contradiction", "tray-empty@1", "--console", "0", "--console-control"});
  const int port = ConsolePort(*server);
  ASSERT_GT(port, 0) << server->OutputSoFar();

  // An honest job, held after its first sheet, whose operator does not answer.
  Child job(kSubmit, {"--sheets", "3", "--time-limit", "60"});
  ASSERT_TRUE(job.WaitForOutput("? [Y/n]", seconds(20))) << job.OutputSoFar();
  // A client whose texts are markup: they must show as text, never run.
  const std::string hostile = "<img id=injected src=x onerror=\"document.title='pwned'\">";
  Child marked(kSubmit, {"--sheets", "1", "--output", hostile, "--time-limit", "60"});
  ASSERT_TRUE(marked.WaitForOutput("? [Y/n]", seconds(20))) << marked.OutputSoFar();

  Browser browser(chromium);
  const std::string page = browser.Open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(browser.WaitFor(page, "document.querySelector('#holds .hold') && "
                                    "document.querySelectorAll('#sets tr').length >= 3",
                              seconds(15)))
      << browser.Evaluate(page, "document.body.innerText");
  const std::string text = browser.Evaluate(page, "document.body.innerText").get<std::string>();
  const std::string dom = browser.Evaluate(page, "document.documentElement.outerHTML").get<std::string>();
  EXPECT_THAT(text, HasSubstr("tray 1 is empty (TRAY_EMPTY"));
  EXPECT_THAT(text, HasSubstr("to go on: refill tray 1 (RESOLVE_SIZE_DETECTION_MISMATCH)"));
  EXPECT_THAT(text, HasSubstr("pid " + std::to_string(job.Pid())));
  EXPECT_THAT(text, HasSubstr("heavy, 160 g/m2"));
  EXPECT_THAT(text, HasSubstr("PrintDeviceClient#1"));
  EXPECT_THAT(text, HasSubstr("Printer.openSet")) << "the runtime's methods, by name";
  EXPECT_THAT(text, HasSubstr(hostile)) << "a client's text shows as it is";
  EXPECT_EQ(browser.Evaluate(page, "document.getElementById('injected') === null"), true) << dom;
  EXPECT_NE(browser.Evaluate(page, "document.title"), "pwned");
  browser.Screenshot(page, kArtifacts + "/console-held.png");

  // The page's own button resolves the hold; both questions are withdrawn.
  ASSERT_EQ(browser.Evaluate(page, "document.getElementById('resolve').click(), true"), true);
  const Finished done = job.Wait(seconds(30));
  EXPECT_EQ(done.exitCode, 0) << done.All();
  EXPECT_THAT(done.out, HasSubstr("question withdrawn: tray 1 is empty"));
  EXPECT_THAT(done.out, HasSubstr("job done: 3 sheets printed, 1 set delivered"));
  const Finished failed = marked.Wait(seconds(30));
  EXPECT_EQ(failed.exitCode, 1) << "its output does not exist: " << failed.All();
  EXPECT_TRUE(browser.WaitFor(page, "document.querySelectorAll('#holds .hold').length === 0 && "
                                    "document.getElementById('engine').textContent.startsWith('idle')",
                              seconds(15)));
  EXPECT_EQ(browser.Evaluate(page, "document.getElementById('resolve') === null"), true)
      << "Resolve is offered only while a hold exists";
  browser.Screenshot(page, kArtifacts + "/console-resolved.png");
  StopServer(*server);
  EXPECT_THAT(server->Wait(seconds(1)).out, HasSubstr("the console says: refill a tray (RESOLVE_SIZE_DETECTION_MISMATCH) is done"));
}

// Figures of a stream of events: bytes and events seen within `time`.
struct StreamFigures {
  std::size_t bytes = 0, events = 0;
};
StreamFigures WatchEvents(int port, milliseconds time) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(seconds(10));
  StreamFigures figures;
  const auto until = Clock::now() + time;
  std::string carried;
  http.Get("/api/events", [&](const char* data, std::size_t size) {
    figures.bytes += size;
    carried.append(data, size);
    for (std::size_t at; (at = carried.find("\n\n")) != std::string::npos;) {
      if (carried.compare(0, 6, "event:") == 0) ++figures.events;
      carried.erase(0, at + 2);
    }
    return Clock::now() < until;
  });
  return figures;
}

TEST(Console, DuringALongJobTheViewStaysSmallAndThePageFitsOneScreen) {
  const std::string chromium = Browser::Program();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed, so the console's page is not tried in a browser "
                    "(scripts/install-deps installs it)";
  }
  // An empty tray besides the usual two; 120 pages a minute, so the job stays.
  auto server = StartServer({"--console", "0", "--console-control", "--tray", "1:plain:80:7000", "--tray",
                             "2:heavy:160:250", "--tray", "3:glossy:170:0"});
  const int port = ConsolePort(*server);
  ASSERT_GT(port, 0) << server->OutputSoFar();
  // A short set first, finished before the long one begins.
  const Finished quick = RunProgram(kSubmit, {"--sheets", "2", "--time-limit", "30"}, {}, seconds(40));
  ASSERT_EQ(quick.exitCode, 0) << quick.All();
  Child job(kSubmit, {"--sheets", "6000", "--time-limit", "120"});
  ASSERT_TRUE(job.WaitForOutput("progress: ", seconds(20))) << job.OutputSoFar();
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(seconds(5));
  json state;
  // The long job's sheets are all queued before the next clients come, so
  // that their sets wait behind it (in progress) instead of among its sheets.
  for (const auto until = Clock::now() + seconds(30); Clock::now() < until;) {
    state = json::parse(http.Get("/api/state")->body);
    if (state["device"]["waiting"].get<int>() > 5000) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_GT(state["device"]["waiting"].get<int>(), 5000) << "the long job is queued";
  // Clients whose output names are a 64 KB text and a right-to-left override.
  const std::string huge(65536, 'W');
  const std::string reversed = "report\xE2\x80\xAE" "fdp.exe";
  Child wide(kSubmit, {"--sheets", "1", "--output", huge, "--time-limit", "120"});
  Child bidi(kSubmit, {"--sheets", "1", "--output", reversed, "--time-limit", "120"});
  for (const auto until = Clock::now() + seconds(20); Clock::now() < until;) {
    state = json::parse(http.Get("/api/state")->body);
    if (state["clients"].size() >= 3) break;
    std::this_thread::sleep_for(milliseconds(100));
  }

  const std::string text = http.Get("/api/state")->body;
  std::cout << "/api/state during the job: " << text.size() << " bytes" << std::endl;
  EXPECT_LT(text.size(), 64u * 1024) << "the view stays small whatever the job";
  const StreamFigures stream = WatchEvents(port, seconds(4));
  std::cout << "/api/events during the job: " << stream.bytes / 4 << " bytes/s, " << stream.events
            << " events in 4 s" << std::endl;
  EXPECT_LE(stream.events, 4u * 3 + 1) << "a few events a second at most";
  EXPECT_LT(stream.bytes, 4u * 64 * 1024);

  Browser browser(chromium, "1400,1000");
  const std::string page = browser.Open("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(browser.WaitFor(page, "document.querySelectorAll('#sets tr').length >= 3 && "
                                    "document.querySelectorAll('#finished tr').length >= 2",
                              seconds(15)))
      << browser.Evaluate(page, "document.body.innerText");
  // Engine, trays, outputs, sets in progress and clients within 1400 x 1000, no scrolling.
  const json box = browser.Evaluate(page, R"JS((() => {
    const out = {};
    for (const id of ['engine', 'trays', 'outputs', 'sets', 'clients']) {
      const r = document.getElementById(id).getBoundingClientRect();
      out[id] = { bottom: r.bottom, right: r.right };
    }
    out.scrollWidth = document.documentElement.scrollWidth;
    out.innerWidth = window.innerWidth;
    out.innerHeight = window.innerHeight;
    return out;
  })())JS");
  for (const char* id : {"engine", "trays", "outputs", "sets", "clients"}) {
    EXPECT_LE(box[id]["bottom"].get<double>(), box["innerHeight"].get<double>()) << id << " below the screen: " << box.dump();
    EXPECT_LE(box[id]["right"].get<double>(), box["innerWidth"].get<double>()) << id << " beside the screen: " << box.dump();
  }
  EXPECT_LE(box["scrollWidth"].get<double>(), box["innerWidth"].get<double>()) << "the page grows no wider than the screen";
  const std::string shown = browser.Evaluate(page, "document.body.innerText").get<std::string>();
  EXPECT_THAT(shown, HasSubstr("more sheets waiting")) << "the paper path as its next sheets and a count";
  EXPECT_THAT(shown, HasSubstr("report[U+202E]fdp.exe")) << "a bidirectional control shows as what it is";
  EXPECT_THAT(shown, Not(HasSubstr(reversed)));
  EXPECT_THAT(shown, HasSubstr("delivered")) << "the short set, finished, stays in view with its figures";
  EXPECT_THAT(shown, HasSubstr("landing")) << "the stacker counts the sheets as they land";
  EXPECT_EQ(browser.Evaluate(page, "!!document.querySelector('#trays .empty-label')"), true) << "the empty tray is marked";
  EXPECT_EQ(browser.Evaluate(page, "document.getElementById('resolve') === null"), true) << "no hold, no Resolve";
  EXPECT_EQ(browser.Evaluate(page, "!!document.querySelector('#controls-section #raise-tray-empty')"), true)
      << "the disruptive buttons stand apart";
  // The long name is cut on screen and whole (as the view holds it) on hover.
  EXPECT_EQ(browser.Evaluate(page, "[...document.querySelectorAll('#sets .t')].some(e => e.title.startsWith('WWWW') && "
                                   "e.getBoundingClientRect().width < 400)"),
            true);
  const std::string artifact = kArtifacts + "/console-long-job.png";
  browser.Screenshot(page, artifact);
  std::cout << "screenshot of the page during the job: " << artifact << std::endl;

  // A disruptive button asks first: declined, nothing is raised.
  browser.Evaluate(page, "window.confirm = () => false; document.getElementById('raise-tray-empty').click(); true");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_THAT(server->OutputSoFar(), Not(HasSubstr("raises")));
  job.Kill();
  wide.Kill();
  bidi.Kill();
  StopServer(*server);
}

}  // namespace
