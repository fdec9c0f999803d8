// The programs across a network, on loopback: korvel-printd listening at a
// local socket and a tls: address at once (--listen, twice), korvel-submit
// reaching it over TLS with certificates both ways, korvel-inspect decoding
// what the client captured of its TLS connection.
#include "support/process.h"

#include "net/test_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace {

using namespace test_support;
using net_test::CertFile;
using ::testing::HasSubstr;
using std::chrono::seconds;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kInspect = KORVEL_INSPECT_PATH;

std::vector<std::string> TlsFlags(const std::string& who) {
  return {"--tls-cert", CertFile(who + ".crt"), "--tls-key", CertFile(who + ".key"), "--tls-ca", CertFile("ca.crt")};
}

std::vector<std::string> Joined(std::vector<std::string> flags, const std::vector<std::string>& more) {
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

class NetworkPrograms : public ::testing::Test {
 protected:
  // Starts korvel-printd and returns the port of its tls: address, from the
  // line that says where it serves.
  std::string StartServer(const std::vector<std::string>& flags) {
    server = std::make_unique<Child>(kPrintd, flags);
    EXPECT_TRUE(server->WaitForOutput("korvel-printd is serving at", seconds(10))) << server->OutputSoFar();
    std::smatch found;
    const std::string said = server->OutputSoFar();
    if (!std::regex_search(said, found, std::regex("tls:127\\.0\\.0\\.1:([0-9]+)"))) return {};
    return found[1];
  }
  void TearDown() override {
    if (server) {
      server->Signal(SIGTERM);
      const Finished end = server->Wait(seconds(10));
      EXPECT_EQ(end.exitCode, 0) << end.All();
    }
    std::remove(capture.c_str());
  }

  TempDir dir;
  std::unique_ptr<Child> server;
  std::string capture = dir.Path() + "/session.capture";
};

TEST_F(NetworkPrograms, AJobGoesThroughOverTlsAndKorvelInspectDecodesItsCapture) {
  const std::string local = dir.Address("printer.socket");
  const std::string port = StartServer(
      Joined({"--ppm", "6000", "--listen", local, "--listen", "tls:127.0.0.1:0"}, TlsFlags("server")));
  ASSERT_FALSE(port.empty()) << server->OutputSoFar();
  EXPECT_THAT(server->OutputSoFar(), HasSubstr("korvel-printd is serving at " + local + ", tls:127.0.0.1:" + port));

  const Finished job =
      RunProgram(kSubmit, Joined({"--address", "tls:localhost:" + port, "--sheets", "3", "--capture", capture},
                                 TlsFlags("client")));
  EXPECT_EQ(job.exitCode, 0) << job.All();
  EXPECT_THAT(job.out, HasSubstr("job done: 3 sheets printed, 1 set delivered"));
  // The same server, at the same time, for a client on its local socket.
  const Finished localJob = RunProgram(kSubmit, {"--address", local, "--sheets", "1"});
  EXPECT_EQ(localJob.exitCode, 0) << localJob.All();

  // The capture holds the runtime's messages, never TLS records: the job's
  // name is there in clear, and korvel-inspect reads every record.
  std::ifstream in(capture, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_THAT(bytes.str(), HasSubstr("korvel-submit job"));
  const Finished shown = RunProgram(kInspect, {capture});
  EXPECT_EQ(shown.exitCode, 0) << shown.All();
  for (const char* expected : {"PrintDevice#0 root request", ".registerClient(client=PrintDeviceClient#",
                               ".openSet(progressMonitor=ProgressMonitor#", ".submitPage1(", "server -> client  request",
                               ".reportComplete1("}) {
    EXPECT_THAT(shown.out, HasSubstr(expected));
  }
}

TEST_F(NetworkPrograms, AClientWithoutTheRightCertificatesIsRefusedWithTheReason) {
  const std::string port =
      StartServer(Joined({"--ppm", "6000", "--listen", "tls:127.0.0.1:0"}, TlsFlags("server")));
  ASSERT_FALSE(port.empty()) << server->OutputSoFar();
  const struct {
    std::vector<std::string> flags;
    int exitCode;   // 6: the server answered and refused; 2: this client's settings cannot work
    const char* says;
  } cases[] = {
      {{"--tls-ca", CertFile("ca.crt")}, 6, "no client certificate: the server requires one (--tls-cert or"},
      {TlsFlags("other-client"), 6, "unknown issuer: the server does not trust the CA of this client's certificate"},
      {{"--tls-cert", CertFile("client.crt"), "--tls-key", CertFile("client.key")}, 2,
       "no trust anchors to verify the server against (--tls-ca or CONDUIT_TLS_CA)"},
  };
  for (const auto& c : cases) {
    const Finished job = RunProgram(kSubmit, Joined({"--address", "tls:localhost:" + port}, c.flags),
                                    {"CONDUIT_TLS_CERT", "CONDUIT_TLS_KEY", "CONDUIT_TLS_CA"}, seconds(20));
    EXPECT_EQ(job.exitCode, c.exitCode) << job.All();
    EXPECT_THAT(job.err, HasSubstr(c.says));
  }
  EXPECT_TRUE(server->WaitForOutput("refused: TLS handshake failed: no client certificate", seconds(5)));
}

TEST_F(NetworkPrograms, TheNetworkFlagsAreCheckedBeforeAnythingStarts) {
  const struct {
    std::string program;
    std::vector<std::string> flags;
    const char* says;
  } cases[] = {
      {kPrintd, {"--listen", "tcp:somewhere"}, "HOST:PORT"},
      {kPrintd, {"--listen", "tls:127.0.0.1:0", "--listen", "tls:127.0.0.1:0"}, "named twice"},
      {kPrintd, {"--listen", "tls:127.0.0.1:0", "--address", "unix:/tmp/x.socket"}, "excludes"},
      {kPrintd, {"--listen", "tls:127.0.0.1:0", "--tls-cert", "/nonexistent/server.crt"}, "--tls-cert"},
      {kSubmit, {"--tls-ca", "/nonexistent/ca.crt"}, "--tls-ca /nonexistent/ca.crt: cannot read it"},
      {kPrintd, {"--help"}, "--tls-key"},
      {kSubmit, {"--help"}, "--tls-cert"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProgram(c.program, c.flags, {}, seconds(10));
    const bool help = c.flags[0] == "--help";
    EXPECT_EQ(run.exitCode, help ? 0 : 2) << c.program << " " << c.flags[0] << ": " << run.All();
    EXPECT_THAT(run.All(), HasSubstr(c.says)) << c.program << " " << c.flags.back();
  }
}

}  // namespace
