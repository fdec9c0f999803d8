// korvel-printd's console tried as an attacker and as a fleet's monitoring
// would, between real processes on loopback: bodies it must not read, peers
// that trickle or hold streams, a shutdown with slow peers, a second server
// on its port, the Host check and the buttons beyond loopback, a producer
// that stalls the engine, its metrics read by a Prometheus text parser, and
// the timeline of a long capture.
//
// KORVEL_TEST_PRINTD, KORVEL_TEST_SUBMIT and KORVEL_TEST_INSPECT, when set,
// name the programs to try instead of this build's (e.g. an older build, to
// see a fault these tests catch).
#include "net/test_certs.h"
#include "support/process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace test_support;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Program(const char* variable, const char* built) {
  const char* chosen = std::getenv(variable);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}
const std::string kPrintd = Program("KORVEL_TEST_PRINTD", KORVEL_PRINTD_PATH);
const std::string kSubmit = Program("KORVEL_TEST_SUBMIT", KORVEL_SUBMIT_PATH);
const std::string kInspect = Program("KORVEL_TEST_INSPECT", KORVEL_INSPECT_PATH);
const std::string kFaulty = KORVEL_FAULTY_CLIENT_PATH;

// A server of its own, on a local socket in a folder of this test's.
class Server {
 public:
  explicit Server(std::vector<std::string> flags, const std::string& shellPrefix = {}) {
    address_ = "unix:" + folder_.Path() + "/printd.socket";
    flags.insert(flags.begin(), {"--address", address_});
    if (shellPrefix.empty()) {
      child_ = std::make_unique<Child>(kPrintd, flags);
    } else {
      // "ulimit -n 200": the program replaces the shell, so its pid is the child's.
      std::vector<std::string> arguments{"-c", shellPrefix + " && exec \"$0\" \"$@\"", kPrintd};
      arguments.insert(arguments.end(), flags.begin(), flags.end());
      child_ = std::make_unique<Child>("/bin/sh", arguments);
    }
    serving_ = child_->WaitForOutput("korvel-printd is serving", seconds(10));
    const std::regex url("console at (https?)://(\\[[^\\]]*\\]|[^:/ ]+):([0-9]+)/");
    std::smatch found;
    const std::string out = child_->OutputSoFar();
    if (std::regex_search(out, found, url)) {
      tls_ = found[1] == "https";
      port_ = std::stoi(found[3]);
    }
  }
  ~Server() {
    if (child_) child_->Kill();
  }

  bool Serving() const { return serving_ && port_ > 0; }
  int Port() const { return port_; }
  bool Tls() const { return tls_; }
  Child& Process() { return *child_; }
  const std::string& Address() const { return address_; }
  Environment ClientEnvironment() const { return {"CONDUIT_ADDRESS_KORVEL=" + address_}; }
  std::string Folder() const { return folder_.Path(); }

  Finished Stop() {
    child_->Signal(SIGTERM);
    return child_->Wait(seconds(15));
  }

 private:
  TempDir folder_;
  std::string address_;
  std::unique_ptr<Child> child_;
  bool serving_ = false, tls_ = false;
  int port_ = -1;
};

// A plain TCP connection to the console, byte by byte as a test needs.
class Raw {
 public:
  Raw(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return connected_; }
  // False once the peer closed or reset the connection.
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `limit`, until `until` stands in it or the peer closes.
  std::string Read(milliseconds limit, const std::string& until = {}) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !closed_ && (until.empty() || got_.find(until) == std::string::npos)) {
      pollfd wait{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (::poll(&wait, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(chunk, static_cast<std::size_t>(n));
    }
    return got_;
  }
  bool Closed() const { return closed_; }
  std::size_t Received() const { return got_.size(); }

 private:
  int fd_ = -1;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

std::string Get(const std::string& path, int port, const std::string& host = "127.0.0.1") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

// One request over HTTPS: status and body; status -1 when no answer came.
struct Answer {
  int status = -1;
  std::string body;
};
Answer Https(int port, const std::string& method, const std::string& path, const httplib::Headers& headers,
             bool withClientCertificate) {
  std::unique_ptr<httplib::SSLClient> client =
      withClientCertificate ? std::make_unique<httplib::SSLClient>("127.0.0.1", port, net_test::CertFile("client.crt"),
                                                                   net_test::CertFile("client.key"))
                            : std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(net_test::CertFile("ca.crt").c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(seconds(5));
  client->set_read_timeout(seconds(5));
  const auto result = method == "POST" ? client->Post(path.c_str(), headers, "", "text/plain")
                                       : client->Get(path.c_str(), headers);
  if (!result) return {};
  return {result->status, result->body};
}

std::vector<std::string> TlsFlags() {
  return {"--tls-cert", net_test::CertFile("server.crt"), "--tls-key", net_test::CertFile("server.key")};
}

int StatusOf(const std::string& response) {
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12) return -1;
  return std::stoi(response.substr(9, 3));
}

TEST(ConsoleBounds, ARequestWithABodyIsRefusedBeforeTheBodyIsRead) {
  Server server({"--console", "0"});
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  const long before = ResidentKib(server.Process().Pid());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  const Case cases[] = {
      {"a chunked POST", "POST /api/raise?kind=tray-empty HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
      {"a chunked GET", "GET /api/state HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
      {"a POST of a gigabyte", "POST /api/resolve HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n"},
  };
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";   // 1 MiB
  for (const Case& c : cases) {
    Raw raw("127.0.0.1", server.Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(c.head));
    // Up to 64 MiB of body while the answer is awaited; the server reads none of it.
    std::string answer;
    for (int i = 0; i < 64 && raw.Send(chunk); ++i) {
      answer = raw.Read(milliseconds(20), "\r\n\r\n");
      if (!answer.empty()) break;
    }
    answer = raw.Read(seconds(5), "\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 413) << c.what << ": " << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("no body")) << c.what;
  }
  const long after = ResidentKib(server.Process().Pid());
  EXPECT_LT(after - before, 32 * 1024) << "KiB grown while bodies were sent: " << before << " -> " << after;
  EXPECT_THAT(server.Process().OutputSoFar(), Not(HasSubstr("raises"))) << "no button was pressed";
  EXPECT_EQ(server.Stop().exitCode, 0);
}

TEST(ConsoleBounds, PeersThatTrickleTheirHeadersNeitherBlindTheConsoleNorOutliveTheHeaderDeadline) {
  Server server({"--console", "0"});
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  // More slow peers than the console has connections, each sending a byte
  // of its header every 200 ms, on and on.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Raw>("127.0.0.1", server.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET /api/state HTTP/1.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 60 && !stop; ++round) {
      for (auto& raw : slow) raw->Send("X");
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  // An operator's request is answered all the same.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Raw operatorRequest("127.0.0.1", server.Port());
    operatorRequest.Send(Get("/api/state", server.Port()));
    const std::string answer = operatorRequest.Read(seconds(5));
    EXPECT_EQ(StatusOf(answer), 200) << "attempt " << attempt << ": " << answer.substr(0, 200);
    EXPECT_THAT(answer, HasSubstr("\"trays\""));
  }
  // The trickling does not extend the header's deadline (5 s from the
  // connection's start): every slow peer is closed by 8 s.
  const auto until = Clock::now() + seconds(8);
  std::size_t closed = 0;
  for (auto& raw : slow) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    raw->Read(std::max(milliseconds(1), left));
    closed += raw->Closed() ? 1 : 0;
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(closed, slow.size()) << "slow peers the console still kept open after 8 s";
  EXPECT_EQ(server.Stop().exitCode, 0);
}

TEST(ConsoleBounds, AHundredEventStreamsLeaveRoomForAPlainRequestAndForPrintClients) {
  // Few descriptors, so that a console that takes one per peer would take
  // those the print clients need.
  Server server({"--console", "0", "--ppm", "60000"}, "ulimit -n 200");
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  std::vector<std::unique_ptr<Raw>> streams;
  int served = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<Raw>("127.0.0.1", server.Port()));
    streams.back()->Send(Get("/api/events", server.Port()));
  }
  const auto answered = Clock::now() + seconds(10);
  // Which ones are served depends on how many the console accepted before
  // it read their requests (the oldest that has not been read gives way).
  Raw* servedStream = nullptr;
  for (auto& stream : streams) {
    const auto left = std::chrono::duration_cast<milliseconds>(answered - Clock::now());
    const std::string answer = stream->Read(std::max(milliseconds(1), left), "\r\n\r\n");
    const int status = StatusOf(answer);
    served += status == 200 ? 1 : 0;
    refused += status == 503 ? 1 : 0;
    if (status == 200 && servedStream == nullptr) servedStream = stream.get();
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(served + refused, 100) << "each stream is served or refused at once";
  // And as many idle connections again, that never send a request.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 150; ++i) idle.push_back(std::make_unique<Raw>("127.0.0.1", server.Port()));
  std::this_thread::sleep_for(milliseconds(300));

  Raw plain("127.0.0.1", server.Port());
  plain.Send(Get("/api/state", server.Port()));
  const std::string answer = plain.Read(seconds(5));
  EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
  EXPECT_LT(OpenDescriptors(server.Process().Pid()), 150) << "the console's descriptors are bounded";

  const Finished job = RunProgram(kSubmit, {"--sheets", "3", "--time-limit", "20"}, server.ClientEnvironment(),
                                  seconds(30));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("job done: 3 sheets printed"));
  // The served streams went on getting the view.
  ASSERT_NE(servedStream, nullptr);
  EXPECT_THAT(servedStream->Read(milliseconds(100)), HasSubstr("event: state"));
  EXPECT_EQ(server.Stop().exitCode, 0);
}

TEST(ConsoleBounds, SigtermEndsTheServerAtOnceThoughSlowPeersAndStreamsAreOpen) {
  Server server({"--console", "0"});
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  std::vector<std::unique_ptr<Raw>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Raw>("127.0.0.1", server.Port()));
    peers.back()->Send("GET /api/state HTTP/1.1\r\nHo");
  }
  peers.push_back(std::make_unique<Raw>("127.0.0.1", server.Port()));
  peers.back()->Send(Get("/api/events", server.Port()));
  ASSERT_THAT(peers.back()->Read(seconds(5), "event: state"), HasSubstr("event: state"));
  const auto asked = Clock::now();
  server.Process().Signal(SIGTERM);
  const Finished end = server.Process().Wait(seconds(5));
  EXPECT_FALSE(end.timedOut) << "still running 5 s after SIGTERM";
  EXPECT_EQ(end.exitCode, 0) << end.All();
  EXPECT_LT(Clock::now() - asked, seconds(5));
  for (auto& peer : peers) {
    peer->Read(seconds(2));
    EXPECT_TRUE(peer->Closed());
  }
}

TEST(ConsoleBounds, ASecondServerCannotTakeTheConsolesPort) {
  Server first({"--console", "0"});
  ASSERT_TRUE(first.Serving()) << first.Process().OutputSoFar();
  TempDir folder;
  const Finished second =
      RunProgram(kPrintd, {"--address", "unix:" + folder.Path() + "/second.socket", "--console",
                           std::to_string(first.Port())},
                 {}, seconds(15));
  EXPECT_EQ(second.exitCode, 1) << second.All();
  EXPECT_THAT(second.err, HasSubstr("another program already listens there")) << second.All();
  EXPECT_THAT(second.out, Not(HasSubstr("console at"))) << "never says it serves the console";
  Raw raw("127.0.0.1", first.Port());
  raw.Send(Get("/api/state", first.Port()));
  EXPECT_EQ(StatusOf(raw.Read(seconds(5))), 200) << "the first server keeps its console";
  EXPECT_EQ(first.Stop().exitCode, 0);
}

TEST(ConsoleSafety, TheHostCheckHoldsOnAnyLoopbackAddressAndOnAWildcard) {
  char machine[256] = {};
  ::gethostname(machine, sizeof machine - 1);
  // 127.0.0.2 is loopback: plain HTTP, the Host check on.
  {
    Server server({"--console", "127.0.0.2:0", "--console-control"});
    ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
    EXPECT_THAT(server.Process().OutputSoFar(), HasSubstr("anyone on this machine"));
    const std::pair<std::string, int> hosts[] = {
        {"127.0.0.2", 200}, {"localhost", 200}, {"attacker.example", 403}, {"127.0.0.2.attacker.example", 403}};
    for (const auto& [host, status] : hosts) {
      Raw raw("127.0.0.2", server.Port());
      raw.Send(Get("/api/state", server.Port(), host));
      const std::string answer = raw.Read(seconds(5));
      EXPECT_EQ(StatusOf(answer), status) << host;
      if (status == 403) {
        EXPECT_THAT(answer, Not(HasSubstr("trays"))) << host;
      }
    }
    // A rebound name presses no button either.
    Raw raw("127.0.0.2", server.Port());
    raw.Send("POST /api/raise?kind=tray-empty HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server.Port()) +
             "\r\nX-Korvel-Console: 1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(raw.Read(seconds(5))), 403);
    EXPECT_THAT(server.Process().OutputSoFar(), Not(HasSubstr("raises")));
  }
  // Beyond loopback the console needs the server's certificate...
  TempDir folder;
  const Finished plain = RunProgram(kPrintd, {"--address", "unix:" + folder.Path() + "/s", "--console", "0.0.0.0:0"},
                                    {}, seconds(15));
  EXPECT_EQ(plain.exitCode, 2) << plain.All();
  EXPECT_THAT(plain.err, HasSubstr("served over HTTPS")) << plain.All();
  // ... and then answers the machine's names and addresses and --console-host, nothing else.
  std::vector<std::string> flags{"--console", "0.0.0.0:0", "--console-host", "printer7.example"};
  for (const std::string& flag : TlsFlags()) flags.push_back(flag);
  Server server(flags);
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  EXPECT_TRUE(server.Tls());
  EXPECT_THAT(server.Process().OutputSoFar(), HasSubstr("whoever reaches 0.0.0.0:"));
  const std::string port = ":" + std::to_string(server.Port());
  const std::pair<std::string, int> hosts[] = {{"127.0.0.1" + port, 200},
                                               {"printer7.example" + port, 200},
                                               {std::string(machine) + port, 200},
                                               {"attacker.example" + port, 403},
                                               {"printer7.example:1" , 403}};
  for (const auto& [host, status] : hosts) {
    const Answer answer = Https(server.Port(), "GET", "/api/state", {{"Host", host}}, false);
    EXPECT_EQ(answer.status, status) << host << ": " << answer.body.substr(0, 200);
  }
  EXPECT_EQ(server.Stop().exitCode, 0);
}

TEST(ConsoleSafety, ControlBeyondLoopbackNeedsAnOperatorsCertificateOrToken) {
  TempDir folder;
  const auto flagsWith = [](std::vector<std::string> more) {
    std::vector<std::string> flags{"--console", "0.0.0.0:0", "--console-control"};
    for (const std::string& flag : TlsFlags()) flags.push_back(flag);
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
  };
  // Neither a CA of operators nor a token: refused at start.
  std::vector<std::string> none = flagsWith({});
  none.insert(none.begin(), {"--address", "unix:" + folder.Path() + "/s"});
  const Finished refused = RunProgram(kPrintd, none, {}, seconds(15));
  EXPECT_EQ(refused.exitCode, 2) << refused.All();
  EXPECT_THAT(refused.err, HasSubstr("--console-control beyond loopback needs"));

  const httplib::Headers control{{"X-Korvel-Console", "1"}};
  {
    Server server(flagsWith({"--tls-ca", net_test::CertFile("ca.crt")}));
    ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
    EXPECT_THAT(server.Process().OutputSoFar(), HasSubstr("its buttons need a client certificate"));
    EXPECT_EQ(Https(server.Port(), "GET", "/api/state", {}, false).status, 200) << "watching needs no certificate";
    const Answer anonymous = Https(server.Port(), "POST", "/api/raise?kind=tray-empty", control, false);
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
    const Answer operatorPress = Https(server.Port(), "POST", "/api/raise?kind=tray-empty", control, true);
    EXPECT_EQ(operatorPress.status, 200) << operatorPress.body;
    EXPECT_TRUE(server.Process().WaitForOutput("HOLD: tray 1 is empty", seconds(5)));
    EXPECT_THAT(server.Process().OutputSoFar(), HasSubstr("CN=client"));
  }
  const std::string token = "k3y-of-the-operator-0123456789";
  const std::string tokenFile = folder.Path() + "/token";
  std::ofstream(tokenFile) << token << "\n";
  ::chmod(tokenFile.c_str(), 0644);
  std::vector<std::string> open = flagsWith({"--console-token-file", tokenFile});
  open.insert(open.begin(), {"--address", "unix:" + folder.Path() + "/s"});
  const Finished readable = RunProgram(kPrintd, open, {}, seconds(15));
  EXPECT_EQ(readable.exitCode, 2) << readable.All();
  EXPECT_THAT(readable.err, HasSubstr("can be read or written by others"));
  ::chmod(tokenFile.c_str(), 0600);
  Server server(flagsWith({"--console-token-file", tokenFile}));
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", control, 401},
      {"a wrong token", {{"X-Korvel-Console", "1"}, {"Authorization", "Bearer " + token + "x"}}, 403},
      {"the token without the control header", {{"Authorization", "Bearer " + token}}, 403},
      {"the token", {{"X-Korvel-Console", "1"}, {"Authorization", "Bearer " + token}}, 200},
  };
  for (const Case& c : cases) {
    const Answer answer = Https(server.Port(), "POST", "/api/raise?kind=output-full", c.headers, false);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
  }
  EXPECT_TRUE(server.Process().WaitForOutput("HOLD: output stacker is full", seconds(5)));
  const Finished end = server.Stop();
  EXPECT_THAT(end.All(), Not(HasSubstr(token))) << "the token is never logged";
}

TEST(ConsoleEngine, AProducerThatStallsTheEngineIsFailedAndAnHonestJobGoesOn) {
  Server server({"--ppm", "6000", "--stall-limit", "1000"});
  ASSERT_TRUE(server.Process().WaitForOutput("korvel-printd is serving", seconds(10)));
  Child stalling(kFaulty, {"open-sheet"}, server.ClientEnvironment());
  ASSERT_TRUE(stalling.WaitForOutput("ready", seconds(10))) << stalling.OutputSoFar();
  // The honest job's sheets queue behind the stalled one.
  const Finished job = RunProgram(kSubmit, {"--sheets", "4", "--time-limit", "20"}, server.ClientEnvironment(),
                                  seconds(30));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("job done: 4 sheets printed, 1 set delivered"));
  EXPECT_TRUE(stalling.WaitForOutput("set failed: FAILEDRESULT_NOT_SEPARATED", seconds(5))) << stalling.OutputSoFar();
  EXPECT_THAT(stalling.OutputSoFar(), HasSubstr("sheet failed: FAILEDRESULT_NOT_SEPARATED"));
  EXPECT_THAT(server.Process().OutputSoFar(), HasSubstr("sent nothing for 1 s while its sheet was next in the paper path"));
  stalling.Kill();
  EXPECT_EQ(server.Stop().exitCode, 0);
}

// Parses a scrape with the Prometheus client library's text parser: one line
// per sample, "NAME{LABELS} VALUE", labels sorted, after a line per family
// "# FAMILY NAME TYPE".
std::string Parsed(const std::string& scrape, const std::string& folder) {
  const std::string file = folder + "/scrape.txt";
  std::ofstream(file) << scrape;
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print('# FAMILY', f.name, f.type)\n"
      "    for s in f.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + '{' + labels + '}', s.value)\n";
  const Finished parsed = RunProgram("/usr/bin/python3", {"-c", script, file}, {}, seconds(30));
  EXPECT_EQ(parsed.exitCode, 0) << parsed.All();
  return parsed.out;
}

double Sample(const std::string& parsed, const std::string& sample) {
  const auto at = parsed.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return std::stod(parsed.substr(at + sample.size() + 2));
}

TEST(ConsoleMonitoring, TheMetricsParseAsPrometheusTextAndCountTheJob) {
  if (RunProgram("/usr/bin/python3", {"-c", "import prometheus_client.parser"}, {}, seconds(20)).exitCode != 0) {
    GTEST_SKIP() << "Debian's python3-prometheus-client is not installed (scripts/install-deps installs it)";
  }
  Server server({"--console", "0", "--ppm", "60000", "--contradiction", "tray-empty@3"});
  ASSERT_TRUE(server.Serving()) << server.Process().OutputSoFar();
  const Finished job = RunProgram(kSubmit, {"--sets", "2", "--sheets", "3", "--auto-recover", "--time-limit", "20"},
                                  server.ClientEnvironment(), seconds(30));
  ASSERT_EQ(job.exitCode, 0) << job.All();
  // A refused request, counted among the console's refusals.
  Raw chunked("127.0.0.1", server.Port());
  chunked.Send("POST /api/raise HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  chunked.Read(seconds(5), "\r\n\r\n");

  httplib::Client http("127.0.0.1", server.Port());
  http.set_read_timeout(seconds(5));
  const auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  // The view behind the metrics is at most a moment old.
  std::string parsed;
  for (const auto until = Clock::now() + seconds(5); Clock::now() < until;) {
    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status, 200);
    EXPECT_THAT(metrics->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
    parsed = "\n" + Parsed(metrics->body, server.Folder());
    if (Sample(parsed, "korvel_printd_sets_delivered_total{}") == 2) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(Sample(parsed, "korvel_printd_sheets_printed_total{}"), 6) << parsed;
  EXPECT_EQ(Sample(parsed, "korvel_printd_sets_delivered_total{}"), 2);
  EXPECT_EQ(Sample(parsed, "korvel_printd_holds_total{kind=tray-empty}"), 1);
  EXPECT_EQ(Sample(parsed, "korvel_printd_holds{kind=tray-empty}"), 0);
  EXPECT_EQ(Sample(parsed, "korvel_printd_engine_up{}"), 1);
  EXPECT_THAT(parsed, HasSubstr("# FAMILY korvel_printd_call_duration_seconds histogram"));
  EXPECT_EQ(Sample(parsed, "korvel_printd_call_duration_seconds_count{method=Sheet.submitPage1}"),
            Sample(parsed, "korvel_printd_calls_total{method=Sheet.submitPage1}"));
  EXPECT_EQ(Sample(parsed, "korvel_printd_call_duration_seconds_bucket{le=+Inf,method=Sheet.submitPage1}"), 6);
  EXPECT_THAT(parsed, HasSubstr("# FAMILY korvel_printd_connections gauge"));
  EXPECT_GE(Sample(parsed, "korvel_printd_refusals_total{reason=user-not-allowed}"), 0);
  EXPECT_EQ(Sample(parsed, "korvel_printd_console_refusals_total{reason=request-body}"), 1);
  EXPECT_EQ(Sample(parsed, "korvel_printd_console_connections_limit{kind=event-stream}"), 32);
  EXPECT_EQ(server.Stop().exitCode, 0);
}

// The spans of a trace-event document, by process and track.
using Span = std::pair<double, double>;   // start, end
std::map<std::pair<int, int>, std::vector<Span>> SpansByTrack(const json& timeline) {
  std::map<std::pair<int, int>, std::vector<Span>> tracks;
  for (const auto& event : timeline["traceEvents"]) {
    if (event["ph"] != "X") continue;
    const double start = event["ts"].get<double>();
    tracks[{event["pid"].get<int>(), event["tid"].get<int>()}].push_back({start, start + event["dur"].get<double>()});
  }
  return tracks;
}

TEST(ConsoleTimeline, TheTimelineOfALongCaptureWithConcurrentCallsNestsOnEveryTrack) {
  TempDir folder;
  const std::string capture = folder.Path() + "/session.capture";
  {
    Server server({"--ppm", "60000", "--capture", capture, "-v", "0"});
    ASSERT_TRUE(server.Process().WaitForOutput("korvel-printd is serving", seconds(10)));
    std::vector<std::unique_ptr<Child>> jobs;
    for (int i = 0; i < 4; ++i) {
      jobs.push_back(std::make_unique<Child>(kSubmit, std::vector<std::string>{"--sets", "3", "--sheets", "60", "--auto-recover",
                                                                             "--time-limit", "40"},
                                             server.ClientEnvironment()));
    }
    for (auto& job : jobs) EXPECT_EQ(job->Wait(seconds(60)).exitCode, 0);
    EXPECT_EQ(server.Stop().exitCode, 0);
  }
  const std::string out = folder.Path() + "/timeline.json";
  const Finished inspect = RunProgram(kInspect, {"--timeline", out, capture}, {}, seconds(60));
  ASSERT_EQ(inspect.exitCode, 0) << inspect.All();
  std::ifstream in(out);
  const json timeline = json::parse(in);
  const auto tracks = SpansByTrack(timeline);
  std::size_t spans = 0, outOfPlace = 0;
  for (const auto& [track, list] : tracks) {
    std::vector<Span> sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    std::vector<double> open;   // ends of the spans that contain the next one
    for (const Span& span : sorted) {
      ++spans;
      while (!open.empty() && open.back() <= span.first + 1e-9) open.pop_back();
      if (!open.empty() && span.second > open.back() + 1e-9) ++outOfPlace;
      open.push_back(span.second);
    }
  }
  EXPECT_GT(spans, 2000u) << "a long capture";
  EXPECT_EQ(outOfPlace, 0u) << "spans that overlap a span on their track without nesting in it";
  // The server's calls back (progress reports, releases) are among them:
  // korvel-printd makes each from a worker of the client's own, after the
  // client's call that caused it has been answered, so they are drawn on
  // tracks of their own, and those nest too.
  std::size_t callbacks = 0;
  for (const auto& event : timeline["traceEvents"]) {
    if (event["ph"] == "X" && event["args"]["caller"] == "server") ++callbacks;
  }
  EXPECT_GT(callbacks, 100u) << "the capture holds no calls back of the server";
}

}  // namespace
