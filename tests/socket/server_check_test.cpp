// A client checks who runs the server before it sends anything: at an
// address it was given, a server of another user (one that is not root and
// not allowed) could be anybody's, and hears nothing from it.
#include "test_peer.h"

#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using test_support::RunInChild;
using test_support::TempDir;
using namespace std::chrono_literals;

struct FakeServer {
  std::string path;
  uid_t uid = 0;
  int ready[2] = {-1, -1};
};

// In the child, as another user: listens, takes one connection and exits
// with the number of bytes that arrived on it within two seconds.
void ListenAsAnotherUser(void* argument) {
  auto* fake = static_cast<FakeServer*>(argument);
  if (setgid(fake->uid) != 0 || setuid(fake->uid) != 0) _exit(200);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, fake->path.c_str(), fake->path.size());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(201);
  chmod(fake->path.c_str(), 0666);
  if (listen(listener, 4) != 0) _exit(202);
  if (write(fake->ready[1], "r", 1) != 1) _exit(203);
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) _exit(204);
  int received = 0;
  char bytes[256];
  pollfd wait{fd, POLLIN, 0};
  while (poll(&wait, 1, 2000) > 0) {
    const ssize_t got = read(fd, bytes, sizeof bytes);
    if (got <= 0) break;
    received += static_cast<int>(got);
  }
  _exit(received > 100 ? 100 : received);
}

// A fake server of user 65534 in a child process, at a socket anyone may reach.
class ServerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);
    fake_.path = dir_.Path() + "/fake.socket";
    fake_.uid = 65534;
    ASSERT_EQ(pipe(fake_.ready), 0);
    child_ = std::thread([this] { status_ = RunInChild(ListenAsAnotherUser, &fake_, 20s); });
    char ready = 0;
    ASSERT_EQ(read(fake_.ready[0], &ready, 1), 1);
  }
  void TearDown() override {
    if (child_.joinable()) child_.join();
    for (const int fd : fake_.ready) {
      if (fd >= 0) close(fd);
    }
  }

  std::string Address() const { return "unix:" + fake_.path; }
  // Waits for the fake server: the number of bytes it received (at most 100).
  int Received() {
    child_.join();
    return status_;
  }

 private:
  TempDir dir_;
  FakeServer fake_;
  std::thread child_;
  int status_ = -1;
};

TEST_F(ServerCheck, AClientRefusesAServerOfAnotherUserBeforeSendingAnything) {
  const auto connector = std::make_shared<TestConnector>();
  try {
    connector->Connect(Address());
    ADD_FAILURE() << "connected to a server of user 65534";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("runs as user"));
    EXPECT_THAT(error.what(), HasSubstr("65534"));
  }
  EXPECT_EQ(Received(), 0) << "the client sent bytes to a server it should not trust";
}

TEST_F(ServerCheck, AServerOfAnAllowedUserIsTrusted) {
  SocketSettings settings;
  settings.allowedServerUsers = {65534};
  settings.handshakeTimeout = 500ms;
  SetSocketSettings(settings);
  const auto connector = std::make_shared<TestConnector>();
  // The fake server never answers: the handshake times out, after the hello went.
  EXPECT_THROW(connector->Connect(Address()), ConnectError);
  SetSocketSettings(SocketSettings{});
  EXPECT_GT(Received(), 0) << "the hello did not reach an allowed server";
}

}  // namespace
}  // namespace socket_test
