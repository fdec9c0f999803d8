// The console's rules in process: how a client's text is shown, which hosts
// are loopback, which options cannot serve, and which token files are taken.
#include "printd/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using printd::Console;
using ::testing::HasSubstr;

TEST(ConsoleText, ClientTextsShowAsTextWithControlsMarkedAndLongOnesCut) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "stacker", 100, "stacker"},
      {"non-ASCII letters", "Fach \xC3\xBC" "ber", 100, "Fach \xC3\xBC" "ber"},
      {"a right-to-left override", "report\xE2\x80\xAE" "fdp.exe", 100, "report[U+202E]fdp.exe"},
      {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F", 100, "[U+2066]x[U+2069][U+200F]"},
      {"terminal controls", "a\x1b[2Jb\n", 100, "a[U+001B][2Jb[U+000A]"},
      {"a C1 control", "\xC2\x9B" "31m", 100, "[U+009B]31m"},
      {"invalid UTF-8", "a\xFF\xC3", 100, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong slash", "\xC0\xAF", 100, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", 100, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut by characters, not bytes", "\xC3\xBC\xC3\xBC\xC3\xBC", 2, "\xC3\xBC\xC3\xBC\xE2\x80\xA6"},
      {"exactly the limit", "abc", 3, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(Console::Shown(c.in, c.limit), c.out) << c.what;
  EXPECT_EQ(Console::Shown(std::string(65536, 'W')).size(), Console::kTextLimit + 3) << "a 64 KB name";
}

TEST(ConsoleText, AllOf127Slash8AndIpv6LoopbackAreLoopback) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "localhost", "::ffff:127.0.0.9"}) {
    EXPECT_TRUE(Console::IsLoopback(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "localhost.example", "127.0.0.1.example"}) {
    EXPECT_FALSE(Console::IsLoopback(host)) << host;
  }
}

TEST(ConsoleText, OptionsThatCannotServeBeyondLoopbackAreUsageErrors) {
  Console::Options options;
  options.host = "0.0.0.0";
  EXPECT_THAT(Console::CheckOptions(options), HasSubstr("--tls-cert and --tls-key"));
  options.tls.certificate = "server.crt";
  options.tls.privateKey = "server.key";
  EXPECT_EQ(Console::CheckOptions(options), "") << "watching over HTTPS";
  options.control = true;
  EXPECT_THAT(Console::CheckOptions(options), HasSubstr("--tls-ca"));
  options.token = "0123456789abcdef";
  EXPECT_EQ(Console::CheckOptions(options), "");
  options.token.clear();
  options.tls.trustAnchors = "ca.crt";
  EXPECT_EQ(Console::CheckOptions(options), "");
  Console::Options loopback;
  loopback.host = "127.0.0.5";
  loopback.control = true;
  EXPECT_EQ(Console::CheckOptions(loopback), "") << "on loopback the buttons need no operator";
}

TEST(ConsoleText, ATokenFileIsTakenOnlyWhenItsOwnerAloneCanReadItAndItHoldsAToken) {
  const std::string path = ::testing::TempDir() + "console_token_" + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    bool taken;
    const char* problem;
  };
  const Case cases[] = {
      {"a token", "s3cret-token-0123456789\n", 0600, true, ""},
      {"a token read only by its owner, CRLF", "s3cret-token-0123456789\r\nmore\n", 0400, true, ""},
      {"readable by the group", "s3cret-token-0123456789\n", 0640, false, "can be read or written by others"},
      {"readable by all", "s3cret-token-0123456789\n", 0644, false, "chmod 600"},
      {"too short", "short\n", 0600, false, "at least 16"},
      {"with a space", "s3cret token 0123456789\n", 0600, false, "no spaces"},
      {"empty", "", 0600, false, "holds no token"},
  };
  for (const Case& c : cases) {
    std::remove(path.c_str());
    std::ofstream(path) << c.content;
    ::chmod(path.c_str(), c.mode);
    std::string token, problem;
    EXPECT_EQ(Console::ReadTokenFile(path, token, problem), c.taken) << c.what << ": " << problem;
    if (c.taken) {
      EXPECT_EQ(token, "s3cret-token-0123456789") << c.what;
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem)) << c.what;
      EXPECT_THAT(problem, ::testing::Not(HasSubstr("s3cret"))) << "the token is never told";
    }
  }
  std::remove(path.c_str());
  std::string token, problem;
  EXPECT_FALSE(Console::ReadTokenFile(path, token, problem));
  EXPECT_THAT(problem, HasSubstr("cannot read"));
}

}  // namespace
