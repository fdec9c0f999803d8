// korvel-printd's log as an operator and a log collector read it: what went
// wrong on standard error and the record on standard output, the journal's
// priorities under systemd, one JSON object a line with --log-format json,
// objects named as korvel-inspect names them; and the runtime's texts in the
// words of the options (InUserTerms). Every child is bounded in time and
// ended by its own id.
#include "support/process.h"

#include "common/user_terms.h"
#include "printd/log.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A peer at the server's local socket that sends junk instead of a hello:
// the runtime reports it (a warning).
void SendJunk(const std::string& address) {
  const std::string path = address.substr(std::string("unix:").size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
    const char junk[] = "junk junk junk junk junk junk";
    [[maybe_unused]] const ssize_t sent = ::write(fd, junk, sizeof junk);
  }
  ::close(fd);
}

class ServerLog : public ::testing::Test {
 protected:
  // korvel-printd at this test's own address, with `flags`, started through
  // `shell` when given (a command line that ends in exec "$@").
  void Start(std::vector<std::string> flags, const std::string& shell = {}) {
    flags.insert(flags.begin(), {"--ppm", "6000", "--address", address});
    if (shell.empty()) {
      server = std::make_unique<Child>(kPrintd, flags);
    } else {
      std::vector<std::string> arguments{"-c", shell, "sh", kPrintd};
      arguments.insert(arguments.end(), flags.begin(), flags.end());
      server = std::make_unique<Child>("/bin/sh", arguments);
    }
    ASSERT_TRUE(server->WaitForOutput("korvel-printd is serving", seconds(10))) << server->OutputSoFar();
  }
  Finished Stop() {
    server->Signal(SIGTERM);
    Finished end = server->Wait(seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.All();
    return end;
  }
  Finished Submit(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--address", address});
    return RunProgram(kSubmit, flags, {}, seconds(30));
  }

  TempDir dir;
  const std::string address = dir.Address("printer.socket");
  std::unique_ptr<Child> server;
};

TEST_F(ServerLog, WarningsAndErrorsGoToStandardErrorAndTheRecordToStandardOutput) {
  Start({});
  EXPECT_EQ(Submit({"--sheets", "1", "--media", "glossy"}).exitCode, 1);
  SendJunk(address);
  ASSERT_TRUE(server->WaitForOutput("no handshake", seconds(10))) << server->OutputSoFar();
  const Finished end = Stop();
  // What went wrong: a job the printer cannot print, a peer's fault.
  EXPECT_THAT(end.err, HasSubstr("cannot print sheet 1 of Set#"));
  EXPECT_THAT(end.err, ::testing::ContainsRegex("Z  CONDUIT warning [^\n]*no handshake"));
  // The record: starting, the clients, stopping.
  for (const char* record : {"korvel-printd is serving at " , ") registered PrintDeviceClient#", "korvel-printd stopped"}) {
    EXPECT_THAT(end.out, HasSubstr(record));
    EXPECT_THAT(end.err, Not(HasSubstr(record)));
  }
  EXPECT_THAT(end.out, Not(HasSubstr("cannot print sheet")));
  EXPECT_THAT(end.out, Not(HasSubstr("CONDUIT warning")));
  for (const std::string& line : LinesOf(end.out + end.err)) {
    EXPECT_THAT(line, ::testing::ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  ")) << "date and time";
  }
}

TEST_F(ServerLog, UnderTheJournalEachLineCarriesItsPriorityAndLeavesTheTimeToTheJournal) {
  // systemd names the stream it reads in JOURNAL_STREAM: here standard
  // error is the journal, standard output is not.
  Start({"-v", "2"}, "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) exec \"$@\"");
  EXPECT_EQ(Submit({"--sheets", "1", "--media", "glossy"}).exitCode, 1);
  SendJunk(address);
  ASSERT_TRUE(server->WaitForOutput("no handshake", seconds(10))) << server->OutputSoFar();
  const Finished end = Stop();
  const std::vector<std::string> errors = LinesOf(end.err);
  ASSERT_FALSE(errors.empty());
  for (const std::string& line : errors) EXPECT_THAT(line, ::testing::ContainsRegex("^<[34]>[^0-9]")) << line;
  EXPECT_THAT(end.err, HasSubstr("<4>cannot print sheet 1 of Set#"));
  EXPECT_THAT(end.err, HasSubstr("<4>CONDUIT warning "));
  // Not the journal: plain lines with their time.
  EXPECT_THAT(end.out, ::testing::StartsWith("20"));
  EXPECT_THAT(end.out, Not(HasSubstr("<5>")));

  // A usage mistake on the way in is an error there too.
  const Finished usage = RunProgram("/bin/sh", {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2) exec \"$@\"",
                                               "sh", kPrintd, "--ppm", "abc"},
                                    {}, seconds(10));
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_THAT(usage.err, ::testing::StartsWith("<3>korvel-printd: --ppm: \"abc\" is not a number"));
}

TEST_F(ServerLog, InJsonEachLineIsOneObjectWithTimeLevelClientAndMessageWhateverAPeerSent) {
  Start({"-v", "2", "--log-format", "json"});
  // A job name that is not valid UTF-8 and has quotes and a line break in it.
  EXPECT_EQ(Submit({"--sheets", "1", "--job-name", "bad \xff\xfe \"name\"\nnext"}).exitCode, 0);
  EXPECT_EQ(Submit({"--sheets", "1", "--media", "glossy"}).exitCode, 1);
  const Finished end = Stop();
  std::set<std::string> levels, clients;
  bool sawName = false;
  for (const std::string& line : LinesOf(end.out + end.err)) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    ASSERT_EQ(entry.size(), 4u) << line;
    ASSERT_TRUE(entry["time"].is_string() && entry["level"].is_string() && entry["message"].is_string()) << line;
    ASSERT_TRUE(entry["client"].is_string() || entry["client"].is_null()) << line;
    EXPECT_THAT(entry["time"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
    levels.insert(entry["level"].get<std::string>());
    if (entry["client"].is_string()) clients.insert(entry["client"].get<std::string>());
    const std::string message = entry["message"];
    sawName = sawName || message.find("bad \\xff\\xfe \"name\"\\nnext") != std::string::npos;
    if (message.find("korvel-printd is serving") != std::string::npos) {
      EXPECT_TRUE(entry["client"].is_null());
    }
    if (message.find("cannot print sheet") != std::string::npos) {
      EXPECT_EQ(entry["level"], "warning") << line;
    }
  }
  EXPECT_TRUE(sawName) << "the job name, escaped, in the call's arguments";
  EXPECT_THAT(levels, ::testing::IsSupersetOf({"notice", "info", "debug", "warning"}));
  EXPECT_THAT(clients, ::testing::IsSupersetOf({"c1", "c2"}));
}

TEST_F(ServerLog, NamesEachObjectAsKorvelInspectShowsTheSameSession) {
  Start({"-v", "2"});
  const std::string capture = dir.Path() + "/session.capture";
  ASSERT_EQ(Submit({"--sheets", "1", "--capture", capture}).exitCode, 0);
  const Finished end = Stop();
  const Finished shown = RunProgram(kInspect, {capture});
  ASSERT_EQ(shown.exitCode, 0) << shown.All();
  // Each call the server logs appears with the same object in the decoder.
  std::smatch found;
  int compared = 0;
  const std::regex call("call  (c[0-9]+): ([A-Za-z]+#[0-9]+) of c[0-9]+\\.([A-Za-z0-9]+)\\(");
  const std::string log = end.out;
  for (auto at = std::sregex_iterator(log.begin(), log.end(), call); at != std::sregex_iterator(); ++at) {
    const std::string object = (*at)[2], method = (*at)[3];
    EXPECT_THAT(shown.out, HasSubstr("] " + object + "." + method + "(")) << object << "." << method;
    ++compared;
  }
  EXPECT_GE(compared, 6) << log;
  EXPECT_THAT(log, ::testing::ContainsRegex("PrintDevice#1 of c[0-9]+\\.registerClient\\("));
  EXPECT_THAT(shown.out, HasSubstr("root request -> PrintDevice#1"));
  EXPECT_THAT(log, Not(HasSubstr("PrintDevice#0")));
}

TEST(LogLines, NameTheClientALineIsAboutAndNeverOneAPeerWrote) {
  const struct {
    const char* line;
    const char* client;
  } cases[] = {
      {"c12 (pid 7, user alice (1000)) left", "c12"},
      {"call  c3: Printer#2 of c3.openSet(progressMonitor=ProgressMonitor#3)", "c3"},
      {"printed sheet 1 of Set#3 of c4 (1 sheet in all)", "c4"},
      {"the call back to c5 (pid 1) failed", "c5"},
      {"event: engine printing", ""},
      {"cancel c6", "c6"},
      {"the media \"c7 glossy\" of nobody", ""},   // quoted: a client's text
      {"CN=c8,O=Korvel test registered", ""},
      {"c9x is no client", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printd::Log::ClientOf(c.line), c.client) << c.line;
}

TEST(LogLines, JsonTextIsValidForEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  all += "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8 \xed\xa0\x80 \xc0\xaf";   // valid, then a surrogate and an overlong form
  const std::string text = "\"" + printd::Log::JsonText(all) + "\"";
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(parsed.is_string()) << text;
  const std::string back = parsed;
  EXPECT_THAT(back, HasSubstr("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8 \\xed\\xa0\\x80 \\xc0\\xaf"));
  EXPECT_THAT(back, HasSubstr("\\xff"));
  EXPECT_EQ(back.substr(0, 32), all.substr(0, 32)) << "control bytes come back as they were";
}

TEST(UserTerms, TheRuntimesSettingsBecomeTheOptionsThatSetThem) {
  const struct {
    const char* library;
    const char* user;
  } cases[] = {
      {"TLS server: no certificate (TlsSettings::certificateFile or CONDUIT_TLS_CERT)",
       "TLS server: no certificate (--tls-cert or CONDUIT_TLS_CERT)"},
      {"no trust anchors to verify the server against (TlsSettings::trustAnchors or CONDUIT_TLS_CA)",
       "no trust anchors to verify the server against (--tls-ca or CONDUIT_TLS_CA)"},
      {"the key (TlsSettings::privateKeyFile)", "the key (--tls-key)"},
      {"10.0.0.1:7300 is not a loopback address; plain tcp: carries job data unencrypted and is only for loopback "
       "addresses; use a tls: address, or set SocketSettings::allowUnencryptedNetwork",
       "10.0.0.1:7300 is not a loopback address; plain tcp: carries job data unencrypted and is only for loopback "
       "addresses; use a tls: address"},
      {"neither this process's user nor root nor one allowed (SocketSettings::allowedServerUsers)",
       "neither this process's user nor root nor one allowed (--server-user)"},
      {"nothing to translate", "nothing to translate"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvel_tools::InUserTerms(c.library), c.user);
}

}  // namespace
