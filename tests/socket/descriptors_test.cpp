// A server's file descriptors shared fairly among its peers, between real
// processes: when the table is full, the peer holding the most connections
// gives way, so that a user with none, and the server's own user, still get
// their jobs through while other users hold everything else.
#include "test_peer.h"

#include "support/held_connections.h"
#include "support/process.h"
#include "support/raw_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace socket_test {
namespace {

using ::testing::HasSubstr;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr gid_t kGroup = 60000;      // the group the server lets in
constexpr uid_t kFirstUser = 60001;  // its members that fill the table

std::string Hello() { return Frame(kRawHello, 0, 0, HelloPayload(kComponent, kModules)); }
std::string Echo() { return Frame(kRawRequest, 1, 0, RequestPayload(0, 0, std::string(1, static_cast<char>(kEcho)) + "job")); }

// 20 users of an allowed group, 60 connections each (each below the bound
// of 64 per user), against a server limited to 1,024 descriptors: together
// they want about three times what it has. Root (the server's own user)
// and a member of the group without any connection then each make a call.
TEST(DescriptorSqueeze, UsersFillingTheTableLeaveRoomForRootAndForAUserWithoutConnections) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the clients as other users";
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer build carries the undefined-behaviour checks too.
  GTEST_SKIP() << "the undefined-behaviour sanitizer's vptr check opens a pipe whenever its cache cannot answer, "
                  "and in a server without a descriptor left it reports an error where there is none";
#endif
  const std::string limit = "descriptors=1024";
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  Child server(SOCKET_PEER_PATH, {"serve", dir.Address()},
               {"SOCKET_PEER_SETTINGS=" + limit + " allowedPeerGroups=" + std::to_string(kGroup) + " reportBurst=3"});
  ASSERT_EQ(server.WaitForLine("ready", 10s), "ready");
  const std::string path = dir.Path() + "/test.socket";

  auto users = HoldAsUsers(path, kFirstUser, kGroup, 20, 60, Hello());
  int welcomed = 0, refused = 0;
  std::string refusal;
  for (auto& user : users) {
    const HoldTally& tally = user->Tally(40s);
    ASSERT_TRUE(tally.reported) << "a user's holder said nothing";
    welcomed += tally.welcomed;
    refused += tally.refused + tally.closed;
    if (refusal.empty()) refusal = tally.refusal;
  }
  const int held = OpenDescriptors(server.Pid());
  EXPECT_GT(refused, 0) << "the users did not fill the table: " << welcomed << " welcomed, " << held << " descriptors";
  EXPECT_THAT(refusal, ::testing::AnyOf(HasSubstr("no file descriptors left"), HasSubstr("Too many open files")));

  // The server's own user, with no connection.
  Child root(SOCKET_PEER_PATH, {"call", dir.Address()});
  EXPECT_EQ(root.WaitForLine("", 15s), "ok") << "with " << held << " descriptors held by the other users";
  // A member of the group with no connection.
  HoldPlan newcomer;
  newcomer.path = path;
  newcomer.uid = kFirstUser + 99;
  newcomer.gid = kGroup;
  newcomer.hello = Hello();
  newcomer.request = Echo();
  HeldConnections job(newcomer);
  EXPECT_EQ(job.Tally(15s).answered, 1) << job.Tally().Describe();
  job.Release();

  EXPECT_TRUE(server.WaitForOutput("gives way", 5s)) << "the server did not say why it closed a connection";
  EXPECT_THAT(server.OutputSoFar(), ::testing::Not(HasSubstr("user 0 has")));

  // Once the users let go, everything comes back and anybody is served.
  users.clear();
  bool settled = false;
  for (const auto until = Clock::now() + 15s; !settled && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    settled = OpenDescriptors(server.Pid()) < 64;
  }
  EXPECT_TRUE(settled) << OpenDescriptors(server.Pid()) << " descriptors still open";
  Child again(SOCKET_PEER_PATH, {"call", dir.Address()});
  EXPECT_EQ(again.WaitForLine("", 15s), "ok");
  server.CloseInput();
  EXPECT_EQ(server.Wait(30s).exitCode, 0);
}

}  // namespace
}  // namespace socket_test
