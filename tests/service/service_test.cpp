// korvel-printd as a system service runs it: on a listening socket handed
// over by the service manager (socket activation, through service_launch,
// which passes the descriptor the way systemd does), and serving job
// clients of other accounts that it was told to let in. Every child is
// bounded in time and killed, by its own id, if it outlives the test.
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace test_support;
using ::testing::HasSubstr;
using std::chrono::seconds;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kLaunch = SERVICE_LAUNCH_PATH;
const std::string kProbe = ACTIVATION_PROBE_PATH;

// The uid and gid of "nobody" and "nogroup" on Debian.
constexpr int kNobody = 65534;

class Service : public ::testing::Test {
 protected:
  TempDir temp;
  const std::string dir = temp.Path();
  const std::string socket = dir + "/korvel.socket";
  const std::string address = "unix:" + socket;

  // korvel-printd started through service_launch with `launch` options.
  std::unique_ptr<Child> Launch(std::vector<std::string> launch, std::vector<std::string> flags) {
    launch.insert(launch.end(), {"--", kPrintd, "--ppm", "6000"});
    launch.insert(launch.end(), flags.begin(), flags.end());
    return std::make_unique<Child>(kLaunch, launch);
  }

  static void Stop(Child& server) {
    server.Signal(SIGTERM);
    const Finished end = server.Wait(seconds(10));
    EXPECT_EQ(end.exitCode, 0) << end.All();
  }
};

TEST_F(Service, ServesAJobOnTheSocketTheServiceManagerHandedOver) {
  // Once as the only descriptor (any name), once picked by its name among two.
  const std::vector<std::vector<std::string>> handovers = {
      {"--socket", "", "--names", "korvel-printd.socket"},
      {"--socket", "", "--twice", "--names", "other:KORVEL"},
  };
  for (std::vector<std::string> launch : handovers) {
    SCOPED_TRACE(launch.back());
    launch[1] = socket;
    auto server = Launch(launch, {"--socket-activation"});
    ASSERT_TRUE(server->WaitForOutput("korvel-printd is serving at the socket the service manager passed", seconds(10)))
        << server->OutputSoFar();
    const Finished job = RunProgram(kSubmit, {"--address", address, "--sheets", "2"}, {}, seconds(30));
    EXPECT_EQ(job.exitCode, 0) << job.All();
    EXPECT_THAT(job.out, HasSubstr("job done: 2 sheets printed, 1 set delivered"));
    Stop(*server);
    struct stat left {};
    EXPECT_EQ(stat(socket.c_str(), &left), 0) << "the socket's file is the service manager's, not the server's";
    EXPECT_TRUE(S_ISSOCK(left.st_mode));
    std::remove(socket.c_str());
  }
}

// What the process inherited is its own: the variables are gone once the
// socket is taken, so programs it starts neither see them nor inherit the
// socket.
TEST_F(Service, TakingTheHandedOverSocketLeavesNothingForChildrenToInherit) {
  Child probe(kLaunch, {"--socket", socket, "--names", "PROBE", "--", kProbe});
  ASSERT_EQ(probe.WaitForLine("registered", seconds(10)), "registered") << probe.OutputSoFar();
  EXPECT_EQ(probe.WaitForLine("LISTEN_PID", seconds(10)), "LISTEN_PID=unset LISTEN_FDS=unset LISTEN_FDNAMES=unset");
  EXPECT_EQ(probe.WaitForLine("descriptor 3", seconds(10)), "descriptor 3 close-on-exec=yes");
  probe.CloseInput();
  EXPECT_EQ(probe.Wait(seconds(10)).exitCode, 0);
}

TEST_F(Service, RefusesToServeOnAnythingButAListeningLocalStreamSocketOfItsOwn) {
  const std::string notASocket = dir + "/not-a-socket";
  const struct {
    const char* name;
    std::vector<std::string> launch;
    const char* says;
  } cases[] = {
      {"nothing inherited", {}, "the process inherited no listening socket (LISTEN_FDS is not set)"},
      {"for another process", {"--socket", socket.c_str(), "--wrong-pid"}, "are meant for process"},
      {"a socket that does not listen", {"--socket", socket.c_str(), "--kind", "unbound"}, "it is not listening"},
      {"a datagram socket", {"--socket", socket.c_str(), "--kind", "datagram"}, "it is not a stream socket"},
      {"a file", {"--socket", notASocket.c_str(), "--kind", "file"}, "it is not a socket"},
      {"two, none named for it", {"--socket", socket.c_str(), "--twice", "--names", "a:b"},
       "2 sockets were inherited and none is named KORVEL"},
      {"a count that is no count", {"--socket", socket.c_str(), "--count", "0"}, "LISTEN_FDS is not a count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Launch(c.launch, {"--socket-activation"});
    const Finished end = server->Wait(seconds(10));
    EXPECT_EQ(end.exitCode, 1) << end.All();
    EXPECT_THAT(end.err, HasSubstr("korvel-printd: cannot serve: cannot take the inherited socket of component KORVEL"));
    EXPECT_THAT(end.err, HasSubstr(c.says));
    std::remove(socket.c_str());
  }
}

TEST_F(Service, NamesThatAreNoUserOrGroupAreAUsageError) {
  const struct {
    std::vector<std::string> flags;
    const char* says;
  } cases[] = {
      {{"--allow-user", "no-such-user-here"}, "--allow-user: no user \"no-such-user-here\" on this system"},
      {{"--allow-group", "no-such-group-here"}, "--allow-group: no group \"no-such-group-here\" on this system"},
      {{"--socket-activation", "--address", "unix:/tmp/x.socket"}, "excludes"},
  };
  for (const auto& c : cases) {
    const Finished end = RunProgram(kPrintd, c.flags, {}, seconds(10));
    EXPECT_EQ(end.exitCode, 2) << end.All();
    EXPECT_THAT(end.err, HasSubstr(c.says));
  }
}

TEST_F(Service, ServesJobClientsOfTheAccountsItWasToldToAndNoOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a job client as another user";
  const std::vector<std::string> asNobody{"--user", std::to_string(kNobody), "--group", std::to_string(kNobody), "--"};
  {
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {kSubmit, "--version"});
    if (RunProgram(kLaunch, probe, {}, seconds(10)).exitCode != 0) GTEST_SKIP() << "user nobody cannot run the built programs";
  }
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const struct {
    const char* name;
    std::vector<std::string> flags;
    int exitCode;
    const char* says;
  } cases[] = {
      {"nobody else", {}, 6, "access denied: the socket's permissions do not let this user in (Permission denied)"},
      {"the user by name", {"--allow-user", "nobody"}, 0, "job done"},
      {"the user by id", {"--allow-user", std::to_string(kNobody)}, 0, "job done"},
      {"its group", {"--allow-group", "nogroup"}, 0, "job done"},
      {"another group", {"--allow-group", "root"}, 6, "Permission denied"},
      {"another user and its group", {"--allow-user", "root", "--allow-group", std::to_string(kNobody)}, 0, "job done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags{"--address", address};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    auto server = Launch({}, flags);
    ASSERT_TRUE(server->WaitForOutput("korvel-printd is serving", seconds(10))) << server->OutputSoFar();
    struct stat made {};
    ASSERT_EQ(stat(socket.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0007, 0u) << "never open to all users";

    std::vector<std::string> client = asNobody;
    client.insert(client.end(), {kSubmit, "--address", address, "--sheets", "1", "--time-limit", "20"});
    const Finished job = RunProgram(kLaunch, client, {}, seconds(30));
    EXPECT_EQ(job.exitCode, c.exitCode) << job.All();
    EXPECT_THAT(job.All(), HasSubstr(c.says));
    Stop(*server);
  }
}

// A service that binds its socket itself runs under an account of its own;
// a job client trusts a server of another user (not root) only when told to.
TEST_F(Service, AJobClientTrustsAServerOfAnotherAccountOnlyWhenToldTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  auto server = std::make_unique<Child>(
      kLaunch, std::vector<std::string>{"--user", std::to_string(kNobody), "--group", std::to_string(kNobody), "--",
                                        kPrintd, "--ppm", "6000", "--address", address, "--allow-user", "root"});
  if (!server->WaitForOutput("korvel-printd is serving", seconds(10))) {
    GTEST_SKIP() << "user nobody cannot run the built programs: " << server->OutputSoFar();
  }
  const struct {
    std::vector<std::string> flags;
    int exitCode;
    const char* says;
  } cases[] = {
      {{}, 6, "neither this process's user nor root nor one allowed (--server-user)"},
      {{"--server-user", "nobody"}, 0, "job done"},
      {{"--server-user", std::to_string(kNobody)}, 0, "job done"},
      {{"--server-user", "no-such-user-here"}, 2, "--server-user: no user \"no-such-user-here\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags{"--address", address, "--sheets", "1"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const Finished job = RunProgram(kSubmit, flags, {}, seconds(30));
    EXPECT_EQ(job.exitCode, c.exitCode) << job.All();
    EXPECT_THAT(job.All(), HasSubstr(c.says));
  }
  Stop(*server);
}

// The units, defaults and completion of an install under any prefix name
// that install's files, not the prefix the build was configured with.
TEST_F(Service, AnInstallUnderAnyPrefixHasAUnitThatStartsItsOwnProgram) {
  const std::string prefix = dir + "/opt/korvel";
  const Finished install = RunProgram(
      CMAKE_COMMAND_PATH, {"--install", KORVEL_BINARY_DIR, "--prefix", prefix, "--component", "tools"}, {}, seconds(60));
  ASSERT_EQ(install.exitCode, 0) << install.All();
  std::ifstream unit(prefix + "/lib/systemd/system/korvel-printd.service");
  std::stringstream text;
  text << unit.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("\nExecStart=" + prefix + "/bin/korvel-printd --socket-activation"));
  struct stat info {};
  EXPECT_EQ(stat((prefix + "/bin/korvel-printd").c_str(), &info), 0);
  EXPECT_EQ(stat((prefix + "/etc/default/korvel-printd").c_str(), &info), 0);
  EXPECT_EQ(stat((prefix + "/share/bash-completion/completions/korvel-submit").c_str(), &info), 0);
  EXPECT_EQ(stat((prefix + "/lib/sysusers.d/korvel-printd.conf").c_str(), &info), 0);
}

}  // namespace
