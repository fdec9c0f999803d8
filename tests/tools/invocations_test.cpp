// The programs' answers to what goes wrong, as a user meets them: bad
// command lines (exit status 2 and what is wrong in the words of the
// options), no server (3), a server that answers and refuses (6) with its
// reason in plain words on both sides, and each exit status documented in
// --help and the man page. Every case runs the built programs; every child
// is bounded in time and ended by its own id.
#include "support/process.h"

#include "net/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace test_support;
using net_test::CertFile;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;
const std::string kExampleServer = KORVEL_EXAMPLE_SERVER_PATH;

// No TLS files from this test's own environment.
const Environment kNoTlsFiles = {"CONDUIT_TLS_CERT", "CONDUIT_TLS_KEY", "CONDUIT_TLS_CA"};

// The faulty certificates beside the good ones (tests/tools/make-fault-certs).
std::string FaultCert(const std::string& name) {
  static const bool made = [] {
    const std::string dir = std::filesystem::path(CertFile("ca.crt")).parent_path().string();
    return std::system((std::string(MAKE_FAULT_CERTS) + " '" + dir + "'").c_str()) == 0;
  }();
  EXPECT_TRUE(made) << "tests/tools/make-fault-certs failed";
  return CertFile(name);
}

std::vector<std::string> TlsFlags(const std::string& who) {
  return {"--tls-cert", FaultCert(who + ".crt"), "--tls-key", FaultCert(who + ".key"), "--tls-ca", CertFile("ca.crt")};
}

std::vector<std::string> Joined(std::vector<std::string> flags, const std::vector<std::string>& more) {
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// What no message for a user may carry: the library's setting names and
// the TLS library's error codes.
void ExpectUsersWords(const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr("Settings::"))) << "a library setting instead of an option";
  EXPECT_THAT(text, Not(::testing::ContainsRegex("error:[0-9A-F]{8}"))) << "a raw TLS library code";
  EXPECT_THAT(text, Not(HasSubstr("->"))) << "CLI11's table of mappings";
  EXPECT_THAT(text, Not(HasSubstr("FAILED"))) << "an internal check";
}

TEST(Invocations, EachMistakeOnTheCommandLineExitsTwoAndSaysWhatIsWrongInTheOptionsWords) {
  const TempDir dir;
  const std::string capture = dir.Path() + "/empty.capture";
  std::fclose(std::fopen(capture.c_str(), "w"));
  const struct {
    std::string program;
    std::vector<std::string> flags;
    std::vector<std::string> says;
  } cases[] = {
      // Words that are not one of a list name the list.
      {kSubmit, {"--plexity", "triplex"}, {"--plexity: \"triplex\" is not one of simplex, duplex or backplex"}},
      {kSubmit, {"--staple", "left"}, {"--staple: \"left\" is not one of none, front, back, both or center"}},
      {kSubmit, {"--fold", "origami"}, {"is not one of none, half, tri-in, tri-out, gate, double-parallel or z"}},
      {kSubmit, {"--punch", "5"}, {"--punch: \"5\" is not one of none, 2, 3, 4 or fixed"}},
      {kPrintd, {"--log-format", "xml"}, {"--log-format: \"xml\" is not one of text or json"}},
      // What is no number is "not a number"; a number out of range says the range.
      {kPrintd, {"--ppm", "abc"}, {"--ppm: \"abc\" is not a number"}},
      {kPrintd, {"--ppm", "0"}, {"--ppm: \"0\" is not a whole number from 1 to 60000"}},
      {kPrintd, {"-v", "x"}, {"\"x\" is not a number"}},
      {kPrintd, {"--callback-deadline", "12ms"}, {"\"12ms\" is not a number"}},
      {kPrintd, {"--tray", "1:plain:80:12abc"}, {"ID, WEIGHT, SHEETS and the size are numbers"}},
      {kSubmit, {"--sheets", "abc"}, {"--sheets: \"abc\" is not a number"}},
      {kSubmit, {"--time-limit", "soon"}, {"--time-limit: \"soon\" is not a number"}},
      // Two trays with one id, two outputs with one name.
      {kPrintd, {"--tray", "1:plain:80:100", "--tray", "1:heavy:160:50"}, {"--tray: tray 1 is given twice"}},
      {kPrintd, {"--output", "stacker:100", "--output", "stacker:200"}, {"--output: output stacker is given twice"}},
      // The files a tls: address needs, by the options that give them.
      {kPrintd, {"--listen", "tls:127.0.0.1:0"}, {"--listen tls:127.0.0.1:0 needs this server's certificate: --tls-cert"}},
      {kPrintd, {"--listen", "tls:127.0.0.1:0", "--tls-cert", CertFile("server.crt")},
       {"needs the private key of its certificate: --tls-key"}},
      {kPrintd, Joined({"--listen", "tls:127.0.0.1:0"}, {"--tls-cert", CertFile("server.crt"), "--tls-key",
                                                          CertFile("server.key")}),
       {"needs the CAs that clients' certificates chain up to: --tls-ca"}},
      {kSubmit, {"--address", "tls:localhost:1"}, {"no trust anchors to verify the server against (--tls-ca or CONDUIT_TLS_CA)"}},
      {kSubmit, {"--tls-ca", "/nonexistent/ca.crt"}, {"--tls-ca /nonexistent/ca.crt: cannot read it"}},
      // Files the programs cannot make or read.
      {kPrintd, {"--capture", "/nonexistent/folder/session.capture"}, {"--capture: cannot create the capture file"}},
      {kSubmit, {"--capture", "/nonexistent/folder/session.capture"}, {"cannot create the capture file"}},
      {kInspect, {"/nonexistent/session.capture"}, {"/nonexistent/session.capture"}},
      {kInspect, {"--timeline", "/nonexistent/folder/t.json", capture}, {"cannot write /nonexistent/folder/t.json"}},
      {kInspect, {"--live", "abc"}, {"--live takes the console's address: PORT, HOST:PORT or http://HOST:PORT"}},
      // Options that are not there, in each program.
      {kPrintd, {"--no-such-option"}, {"korvel-printd: ", "--no-such-option", "korvel-printd --help"}},
      {kSubmit, {"--no-such-option"}, {"korvel-submit: ", "--no-such-option", "korvel-submit --help"}},
      {kInspect, {"--no-such-option"}, {"korvel-inspect: ", "--no-such-option", "korvel-inspect --help"}},
      {kExampleServer, {"--no-such-option"}, {"unexpected argument \"--no-such-option\"", "Usage:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::filesystem::path(c.program).filename().string() + " " + c.flags[0] + " " + c.flags.back());
    const Finished run = RunProgram(c.program, c.flags, kNoTlsFiles, seconds(10));
    EXPECT_EQ(run.exitCode, 2) << run.All();
    for (const std::string& words : c.says) EXPECT_THAT(run.err, HasSubstr(words));
    EXPECT_EQ(run.out.find("is serving"), std::string::npos) << "nothing started";
    ExpectUsersWords(run.All());
  }
}

TEST(Invocations, EachProgramDocumentsItsExitStatusesInItsHelpAndManPage) {
  const struct {
    std::string program;
    std::vector<std::string> statuses;
  } cases[] = {
      {kPrintd, {"0 stopped by a signal", "1 could not serve", "2 usage"}},
      {kSubmit, {"0 job done", "2 usage", "3 no server answered", "4 the connection", "5 the time limit",
                 "6 a server answered and refused"}},
      {kInspect, {"0 everything decoded", "1 a message", "2 usage"}},
      {kExampleServer, {"0 stopped by a signal", "1 cannot serve", "2 usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Finished help = RunProgram(c.program, {"--help"}, {}, seconds(10));
    ASSERT_EQ(help.exitCode, 0) << help.All();
    std::string text = help.out;
    for (char& ch : text) ch = ch == '\n' ? ' ' : ch;   // a status may run over a line's end
    for (const std::string& status : c.statuses) EXPECT_THAT(text, HasSubstr(status));

    const std::string page = c.program + ".1.gz";
    if (c.program == kExampleServer) continue;   // an example: its help is all it has
    if (!std::filesystem::exists(page)) {
      std::fprintf(stderr, "no man page at %s (help2man missing): its check is left out\n", page.c_str());
      continue;
    }
    const Finished man = RunProgram("/bin/sh", {"-c", "gzip -dc '" + page + "'"}, {}, seconds(10));
    EXPECT_NE(man.out.find(".SH \"EXIT STATUS\""), std::string::npos) << page << " has no section EXIT STATUS";
    for (const std::string& status : c.statuses) {
      EXPECT_NE(man.out.find("\n.B " + status.substr(0, 1) + "\n"), std::string::npos) << page << ": " << status;
    }
  }
}

TEST(Invocations, NoServerExitsThreeAndSpellsOutTheAddressItLookedAt) {
  const TempDir runtime;
  // The default address of a user whose runtime folder holds no server.
  const Finished atDefault = RunProgram(kSubmit, {"--sheets", "1"},
                                        {"CONDUIT_ADDRESS_KORVEL", "XDG_RUNTIME_DIR=" + runtime.Path()}, seconds(10));
  EXPECT_EQ(atDefault.exitCode, 3) << atDefault.All();
  EXPECT_THAT(atDefault.err, HasSubstr("korvel-submit: no print server answered: no server for component KORVEL at "
                                       "the default address (unix:" + runtime.Path() + "/conduit/"));
  const Finished named = RunProgram(kSubmit, {"--address", runtime.Address("none.socket")}, {}, seconds(10));
  EXPECT_EQ(named.exitCode, 3) << named.All();
  EXPECT_THAT(named.err, HasSubstr("at " + runtime.Address("none.socket")));
}

class Refusals : public ::testing::Test {
 protected:
  // korvel-printd at a tls: address on loopback with the certificate of
  // `who`; its port.
  std::string StartTlsServer(const std::string& who) {
    if (server) StopServer();
    server = std::make_unique<Child>(
        kPrintd, Joined({"--ppm", "6000", "--listen", "tls:127.0.0.1:0"}, TlsFlags(who)), kNoTlsFiles);
    EXPECT_TRUE(server->WaitForOutput("korvel-printd is serving at", seconds(10))) << server->OutputSoFar();
    std::smatch found;
    const std::string said = server->OutputSoFar();
    if (!std::regex_search(said, found, std::regex("tls:127\\.0\\.0\\.1:([0-9]+)"))) return {};
    return found[1];
  }
  void StopServer() {
    server->Signal(SIGTERM);
    const Finished end = server->Wait(seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.All();
    serverLog += end.All();
    server.reset();
  }
  void TearDown() override {
    if (server) StopServer();
  }

  std::unique_ptr<Child> server;
  std::string serverLog;
};

TEST_F(Refusals, EachTlsRefusalExitsSixWithItsReasonInPlainWordsOnBothSides) {
  const struct {
    const char* what;
    std::string serverCert;
    std::vector<std::string> clientFlags;
    const char* clientSays;
    const char* serverSays;
  } cases[] = {
      {"a client chain through an intermediate that is no CA", "server", TlsFlags("chained-client"),
       "not a CA: the server cannot verify this client's certificate: its chain runs through CN=not a CA",
       "not a CA: the client's chain runs through CN=not a CA,O=Korvel test, which is not a CA certificate"},
      {"a server chain through an intermediate that is no CA", "chained-server", TlsFlags("client"),
       "not a CA: the server's chain runs through CN=not a CA,O=Korvel test, which is not a CA certificate",
       "not a CA: the client cannot verify this server's certificate: its chain runs through CN=not a CA"},
      {"a client certificate not yet valid", "server", TlsFlags("future-client"),
       "not yet valid: the server refused this client's certificate: it is valid only from Jan  1 00:00:00 2099 GMT",
       "not yet valid: the client's certificate O=Korvel test,CN=client is valid only from Jan  1 00:00:00 2099"},
      {"a server's certificate used by a client", "server", TlsFlags("server"),
       "wrong purpose: the server refused this client's certificate: it is not for a TLS client",
       "wrong purpose: the client's certificate CN=localhost,O=Korvel test is not for a TLS client"},
      {"a client's certificate used by a server", "client", TlsFlags("client"),
       "wrong purpose: the server's certificate CN=client,O=Korvel test is not for a TLS server",
       "wrong purpose: the client refused this server's certificate: it is not for a TLS server"},
      {"a client of another CA", "server", TlsFlags("other-client"),
       "unknown issuer: the server does not trust the CA of this client's certificate",
       "unknown issuer: the client's certificate CN=client,O=Korvel test is not signed by one of the trusted CAs"},
      {"no client certificate", "server", {"--tls-ca", CertFile("ca.crt")},
       "no client certificate: the server requires one (--tls-cert or CONDUIT_TLS_CERT)",
       "no client certificate: the client sent none"},
  };
  std::string serverCert;
  std::string port;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.serverCert != serverCert) {
      serverCert = c.serverCert;
      port = StartTlsServer(serverCert);
      ASSERT_FALSE(port.empty()) << server->OutputSoFar();
    }
    const Finished job = RunProgram(
        kSubmit, Joined({"--address", "tls:localhost:" + port, "--sheets", "1"}, c.clientFlags), kNoTlsFiles, seconds(20));
    EXPECT_EQ(job.exitCode, 6) << job.All();
    EXPECT_THAT(job.err, HasSubstr("korvel-submit: the print server refused the connection: "));
    EXPECT_THAT(job.err, HasSubstr(c.clientSays));
    ExpectUsersWords(job.All());
    EXPECT_TRUE(server->WaitForOutput(c.serverSays, seconds(5))) << server->OutputSoFar();
  }
  StopServer();
  ExpectUsersWords(serverLog);
  EXPECT_THAT(serverLog, Not(HasSubstr("is not served here"))) << "no refused client reached the runtime";
}

TEST_F(Refusals, BytesThatLookLikeTlsButAreNotAreNamedSoInTheServersLog) {
  const std::string port = StartTlsServer("server");
  ASSERT_FALSE(port.empty());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // A TLS handshake record whose message is no ClientHello.
  const char bytes[] = "\x16\x03\x01\x00\x08garbage!";
  ASSERT_EQ(::send(fd, bytes, sizeof bytes - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes - 1));
  EXPECT_TRUE(server->WaitForOutput("sent bytes that look like TLS but are not", seconds(10))) << server->OutputSoFar();
  ::close(fd);
  StopServer();
  ExpectUsersWords(serverLog);
}

TEST_F(Refusals, APrivateKeyEveryUserCanReadIsUsedWithAWarningThatSaysHowToMendIt) {
  const TempDir dir;
  const std::string key = dir.Path() + "/server.key";
  std::filesystem::copy_file(CertFile("server.key"), key);
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  Child printd(kPrintd,
               {"--ppm", "6000", "--listen", "tls:127.0.0.1:0", "--tls-cert", CertFile("server.crt"), "--tls-key", key,
                "--tls-ca", CertFile("ca.crt")},
               kNoTlsFiles);
  ASSERT_TRUE(printd.WaitForOutput("korvel-printd is serving at", seconds(10))) << printd.OutputSoFar();
  printd.Signal(SIGTERM);
  const Finished end = printd.Wait(seconds(10));
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_THAT(end.err, HasSubstr("the private key " + key + " can be read by every user (mode 0644); keep it "
                                 "readable by its owner alone (chmod 600 " + key + ")"));
  EXPECT_THAT(end.out, Not(HasSubstr("can be read by every user"))) << "a warning goes to standard error";
}

// What bash offers at a TAB, through the completion the package installs.
std::vector<std::string> Completions(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += " '" + word + "'";
  const Finished run = RunProgram(
      "/bin/bash",
      {"-c", "source '" + std::string(KORVEL_COMPLETION_PATH) + "'; COMP_WORDS=(" + line +
                 "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _korvel_complete 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\""},
      {}, seconds(10));
  std::vector<std::string> offered;
  std::istringstream in(run.out);
  for (std::string each; std::getline(in, each);) {
    if (!each.empty()) offered.push_back(each);
  }
  return offered;
}

TEST(Completion, OffersEveryOptionOfEachProgramsHelpAndTheWordsOfItsChoices) {
  for (const std::string& program : {kPrintd, kSubmit, kInspect}) {
    const std::string name = std::filesystem::path(program).filename().string();
    SCOPED_TRACE(name);
    const Finished help = RunProgram(program, {"--help"}, {}, seconds(10));
    std::vector<std::string> options;
    const std::regex option("^  (?:-[a-z],)?(--[a-z-]+)");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch found;
      if (std::regex_search(line, found, option)) options.push_back(found[1]);
    }
    ASSERT_GT(options.size(), 8u) << help.out;
    const std::vector<std::string> offered = Completions({name, "--"});
    for (const std::string& each : options) EXPECT_THAT(offered, ::testing::Contains(each));
  }
  EXPECT_THAT(Completions({"korvel-submit", "--plexity", "d"}), ::testing::ElementsAre("duplex"));
  EXPECT_THAT(Completions({"korvel-submit", "--staple", ""}),
              ::testing::UnorderedElementsAre("none", "front", "back", "both", "center"));
  EXPECT_THAT(Completions({"korvel-printd", "--log-format", ""}), ::testing::UnorderedElementsAre("text", "json"));
  EXPECT_THAT(Completions({"korvel-printd", "--contradiction", "tr"}), ::testing::ElementsAre("tray-empty@"));
  EXPECT_THAT(Completions({"korvel-printd", "--tls-cert", std::string(KORVEL_COMPLETION_PATH)}),
              ::testing::ElementsAre(KORVEL_COMPLETION_PATH))
      << "files where a file is asked for";
}

}  // namespace
