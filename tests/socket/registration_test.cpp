// Registering a server at its address: stale and live sockets, where the
// address comes from, the private default directory, peers of other users.
#include "test_peer.h"

#include "support/process.h"
#include "support/raw_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

namespace socket_test {
namespace {

using namespace test_support;

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Permission bits without the file type. A path that stat cannot reach gives 0, which matches none
// of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Sets an environment variable for the scope (tests run one at a time per process).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. had_ tells a
    // variable that was empty from one that was not set, so that the destructor can restore either
    // state.
    if (const char* old = std::getenv(name)) previous_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, previous_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

class Registration : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. Address and settings belong to the process, not to the
  // connectors, so they would carry over into the next test if they were not reset here.
  void TearDown() override {
    server->UnregisterServerImpl();
    SetAddress(kComponent, "");
    SetSocketSettings(SocketSettings{});
  }

  // Declared first and so destroyed last: the directory outlives both connectors that use a socket
  // in it.
  TempDir dir;
  std::shared_ptr<TestConnector> server = std::make_shared<TestConnector>();
  std::shared_ptr<TestConnector> client = std::make_shared<TestConnector>();
};

TEST_F(Registration, ReplacesASocketLeftBehindByADeadServer) {
  const std::string path = dir.Path() + "/test.socket";
  {
    // A socket file nobody listens on, as a killed server leaves it.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::strncpy(target.sun_path, path.c_str(), sizeof target.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
    close(stale);
  }
  ASSERT_NO_THROW(server->Register(dir.Address()));
  EXPECT_EQ(ModeOf(path), 0600u) << "the socket is not for the owner only";
  RawSocket raw = RawSocket::Connect(path);
  EXPECT_TRUE(raw.Handshake(kComponent, kModules)) << "the new server does not answer at the old path";
}

TEST_F(Registration, FailsWhileAServerOfAnotherProcessLivesAtTheAddress) {
  Child other(SOCKET_PEER_PATH, {"serve", dir.Address()});
  ASSERT_EQ(other.WaitForLine("ready", 10s), "ready");
  try {
    server->Register(dir.Address());
    FAIL() << "registered over a live server";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("SOCKTEST"));
    EXPECT_THAT(error.what(), HasSubstr("already registered at " + dir.Address()));
  }
  const auto connection = client->Connect(dir.Address());
  EXPECT_NE(connection->Send(Request(*connection, 0, kEcho), true), nullptr) << "the live server was disturbed";
  other.CloseInput();
  ASSERT_EQ(other.Wait(10s).exitCode, 0);
  EXPECT_NO_THROW(server->Register(dir.Address())) << "the address stayed taken after its server ended";
}

// The sources are added from the weakest to the strongest, and each must win over the ones before
// it. Clearing the setting at the end brings the variable back, so the setting only hid it.
TEST_F(Registration, TakesTheAddressFromTheCallThenTheSettingThenTheEnvironment) {
  const std::string fromEnvironment = dir.Address("environment.socket");
  const std::string fromSetting = dir.Address("setting.socket");
  const ScopedVariable variable("CONDUIT_ADDRESS_SOCKTEST", fromEnvironment);
  EXPECT_EQ(ResolveAddress(kComponent), fromEnvironment);
  SetAddress(kComponent, fromSetting);
  EXPECT_EQ(ResolveAddress(kComponent), fromSetting);
  EXPECT_EQ(ResolveAddress(kComponent, dir.Address("call.socket")), dir.Address("call.socket"));
  SetAddress(kComponent, "");
  EXPECT_EQ(ResolveAddress(kComponent), fromEnvironment);
}

TEST_F(Registration, RefusesAMalformedAddress) {
  for (const std::string& bad : std::vector<std::string>{"/no/scheme", "tcp:host", "tls:host:65536", "unix:relative/path",
                                "unix:/dir/", "unix:/" + std::string(120, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SetAddress(kComponent, bad), ConnectError);
    EXPECT_THROW(client->Connect(bad), ConnectError);
  }
  EXPECT_THROW(ResolveAddress("../escape"), ConnectError) << "a component name that is not a file name";
}

TEST_F(Registration, ServesAtTheAddressOfTheEnvironmentVariable) {
  Child other(SOCKET_PEER_PATH, {"serve", ""}, {"CONDUIT_ADDRESS_SOCKTEST=" + dir.Address("environment.socket")});
  ASSERT_EQ(other.WaitForLine("ready", 10s), "ready");
  const auto connection = client->Connect(dir.Address("environment.socket"));
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "env"), true)), "env");
}

TEST_F(Registration, UsesAPrivateDirectoryForTheDefaultAddress) {
  const ScopedVariable runtime("XDG_RUNTIME_DIR", dir.Path());
  server->Register("");
  const std::string directory = dir.Path() + "/conduit";
  EXPECT_EQ(ResolveAddress(kComponent), "unix:" + directory + "/SOCKTEST.socket");
  EXPECT_EQ(ModeOf(directory), 0700u);
  EXPECT_EQ(ModeOf(directory + "/SOCKTEST.socket"), 0600u);
  Child caller(SOCKET_PEER_PATH, {"call", ""}, {"XDG_RUNTIME_DIR=" + dir.Path()});
  EXPECT_EQ(caller.WaitForLine("", 10s), "ok") << "a client of another process did not find the server";
}

TEST_F(Registration, RefusesADefaultDirectoryOpenToOthers) {
  const ScopedVariable runtime("XDG_RUNTIME_DIR", dir.Path());
  const std::string directory = dir.Path() + "/conduit";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, that of chmod is not; this makes it 0755 under
  // any umask.
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  try {
    server->Register("");
    FAIL() << "registered in a directory open to others";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("open to other users"));
  }
  EXPECT_THROW(client->Connect(""), ConnectError) << "a client trusted a socket in an open directory";
  // Giving a directory to another user takes root, so for others the test ends here.
  if (geteuid() != 0) return;
  // Private again before the owner changes, so that only the owner is left as a reason to refuse.
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
  ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
  try {
    server->Register("");
    FAIL() << "registered in a directory of another user";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("belongs to user 65534"));
  }
}

TEST_F(Registration, TellsAClientOfAnotherComponentOrModuleWhyItIsRefused) {
  server->Register(dir.Address());
  // The extra "/./" names the same file with a different text, so the client goes over the socket
  // instead of finding the server within its own process.
  const std::string socketAddress = "unix:" + dir.Path() + "/./test.socket";
  const struct {
    std::string component;
    std::vector<std::string> modules;
    const char* reason;
  } cases[] = {{"OTHER", kModules, "this is a server of component SOCKTEST, not of OTHER"},
               {kComponent, {"socktest", "nope"}, "module \"nope\" is not served here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      // Connect always asks for kComponent, so the case of another component needs ConnectImpl.
      client->ConnectImpl(c.component, socketAddress, c.modules);
      // Unlike FAIL, this does not return from the test, so the remaining case still runs.
      ADD_FAILURE() << "connected";
    } catch (const ConnectError& error) {
      EXPECT_THAT(error.what(), HasSubstr("component " + c.component + " at " + socketAddress));
      EXPECT_THAT(error.what(), HasSubstr("refused the connection: "));
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST_F(Registration, ServesOnTheCallingThreadUntilUnregistered) {
  // With true, Register does not return until the server is unregistered, so it needs a thread of
  // its own.
  auto serving = std::async(std::launch::async, [this] { server->Register(dir.Address(), true); });
  std::shared_ptr<ConnectionHandler> connection;
  // The other thread may not be listening yet. A refused connect is therefore tried again after 2
  // ms, for 10 s at most.
  for (const auto until = std::chrono::steady_clock::now() + 10s; !connection && std::chrono::steady_clock::now() < until;) {
    try {
      connection = client->Connect("unix:" + dir.Path() + "/./test.socket");
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_TRUE(connection);
  EXPECT_EQ(ReplyBytes(connection->Send(Request(*connection, 0, kEcho, {}, "on"), true)), "on");
  EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout) << "returned while registered";
  server->UnregisterServerImpl();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  // On a connection that is gone, Send answers with null and does not throw.
  EXPECT_EQ(connection->Send(Request(*connection, 0, kEcho), true), nullptr);
}

// What a child of another user found when it knocked.
struct Knock {
  std::string path;
  uid_t uid = 0;
  gid_t gid = 0;
  // Built before the child starts, so that the child has nothing to allocate.
  std::string hello;
  // The child writes the answer to [1] and the parent reads it from [0].
  int pipe[2] = {-1, -1};
};

// In the child: only system calls from here on.
void KnockAsAnotherUser(void* argument) {
  auto* knock = static_cast<Knock*>(argument);
  const gid_t none[] = {knock->gid};
  if (setgroups(1, none) != 0 || setgid(knock->gid) != 0 || setuid(knock->uid) != 0) _exit(3);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, knock->path.c_str(), knock->path.size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) _exit(4);
  // The server may refuse (and close) before the hello is written: no
  // SIGPIPE then, and its refusal is still there to read.
  if (send(fd, knock->hello.data(), knock->hello.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET) _exit(5);
  char answer[4096];
  ssize_t total = 0;
  for (ssize_t got; total < static_cast<ssize_t>(sizeof answer) && (got = read(fd, answer + total, sizeof answer - total)) > 0;) {
    total += got;
    if (total >= 24) break;
  }
  if (total < 24) _exit(6);
  // Rest of the frame: read up to its length.
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(answer[i]);
  while (total < 24 + static_cast<ssize_t>(length)) {
    const ssize_t got = read(fd, answer + total, sizeof answer - total);
    if (got <= 0) break;
    total += got;
  }
  if (write(knock->pipe[1], answer, static_cast<std::size_t>(total)) < 0) _exit(7);
  _exit(answer[4] == kRawWelcome ? 0 : answer[4] == kRawRefusal ? 1 : 2);
}

// Exit statuses of KnockAsAnotherUser.
constexpr int kWelcomed = 0, kRefused = 1, kCannotConnect = 4;

// Users and groups are let in by the server's check of each client and by
// the socket file's permissions alike: the kernel turns away at connect()
// whom the server would refuse, and a socket made too open (by hand, or by a
// service manager) still lets only the allowed in.
TEST_F(Registration, LetsInOnlyTheAllowedUsersAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  struct Peer {
    uid_t uid;
    gid_t gid;
    int status;
    const char* says;
  };
  const struct {
    const char* name;
    std::vector<unsigned> users, groups;
    bool openedByHand;   // the socket made 0666 after registering
    mode_t mode;         // the socket file's permission bits as registered
    std::vector<Peer> peers;
  } cases[] = {
      {"one user", {65533}, {}, false, 0660, {{65534, 65534, kCannotConnect, ""}, {65533, 65534, kWelcomed, ""}}},
      {"one user, socket opened by hand", {65533}, {}, true, 0660,
       {{65534, 65534, kRefused, "user 65534 may not use this server"}, {65533, 65534, kWelcomed, ""}}},
      {"one group: its members by their primary group", {}, {65532}, false, 0660,
       {{65534, 65532, kWelcomed, ""}, {65534, 65534, kCannotConnect, ""}}},
      {"one group, socket opened by hand", {}, {65532}, true, 0660,
       {{65534, 65534, kRefused, "user 65534 may not use this server"}, {65531, 65532, kWelcomed, ""}}},
      {"a user and a group", {65533}, {65532}, false, 0660,
       {{65533, 65534, kWelcomed, ""}, {65531, 65532, kWelcomed, ""}, {65534, 65534, kCannotConnect, ""}}},
      {"nobody else", {}, {}, false, 0600, {{65534, 65534, kCannotConnect, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketSettings settings;
    settings.allowedPeerUsers = c.users;
    settings.allowedPeerGroups = c.groups;
    SetSocketSettings(settings);
    server->Register(dir.Address());
    const std::string path = dir.Path() + "/test.socket";
    struct stat made {};
    ASSERT_EQ(stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, c.mode) << "never open to all users";
    if (c.users.empty() && c.groups.size() == 1) {
      EXPECT_EQ(made.st_gid, c.groups.front());
    }
    if (c.openedByHand) {
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    for (const Peer& peer : c.peers) {
      SCOPED_TRACE("user " + std::to_string(peer.uid) + " group " + std::to_string(peer.gid));
      Knock knock;
      knock.path = path;
      knock.uid = peer.uid;
      knock.gid = peer.gid;
      knock.hello = Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules));
      ASSERT_EQ(pipe(knock.pipe), 0);
      EXPECT_EQ(RunInChild(KnockAsAnotherUser, &knock, 10s), peer.status);
      close(knock.pipe[1]);
      char answer[4096];
      const ssize_t got = read(knock.pipe[0], answer, sizeof answer);
      close(knock.pipe[0]);
      if (peer.status == kCannotConnect) continue;
      ASSERT_GT(got, 24);
      EXPECT_THAT(std::string(answer + 24, static_cast<std::size_t>(got - 24)), HasSubstr(peer.says));
    }
    server->UnregisterServerImpl();
  }
}

}  // namespace
}  // namespace socket_test
