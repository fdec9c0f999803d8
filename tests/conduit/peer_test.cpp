// Peer-gone notices and peer identities on the in-process pair (the socket
// transport's are tested between processes in tests/socket).
#include "fakes.h"

#include <vemra/proglibs/conduit/loopback.h>
#include <vemra/proglibs/conduit/peer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace vemra::proglibs::conduit;
using namespace std::chrono_literals;

TEST(WatchLoss, RunsOnceWhenTheConnectionIsLostAndAtOnceWhenItAlreadyIs) {
  LoopbackPair pair = MakeLoopbackPair({"korvel"});
  int runs = 0;
  LossWatch watch = WatchLoss(pair.server, [&] { ++runs; });
  EXPECT_TRUE(watch);
  EXPECT_EQ(runs, 0);
  pair.client->Close();   // either end: the pair goes down together
  EXPECT_EQ(runs, 1);
  pair.server->Close();
  EXPECT_EQ(runs, 1) << "ran twice";

  int late = 0;
  LossWatch afterwards = WatchLoss(pair.server, [&] { ++late; });
  EXPECT_EQ(late, 1) << "a watch on a lost connection runs at once";
}

TEST(WatchLoss, ACancelledWatchNeverRuns) {
  LoopbackPair pair = MakeLoopbackPair({"korvel"});
  bool ran = false;
  LossWatch watch = WatchLoss(pair.server, [&] { ran = true; });
  watch.Cancel();
  EXPECT_FALSE(watch);
  {
    LossWatch scoped = WatchLoss(pair.server, [&] { ran = true; });
  }
  pair.server->Close();
  EXPECT_FALSE(ran);
}

TEST(WatchLoss, CancelWaitsForAFunctionRunningOnAnotherThreadButNotForItself) {
  LoopbackPair pair = MakeLoopbackPair({"korvel"});
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  LossWatch watch = WatchLoss(pair.server, [&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread loser([&] { pair.server->Close(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  watch.Cancel();
  EXPECT_TRUE(finished) << "Cancel returned while the function still ran";
  loser.join();
  releaser.join();

  LoopbackPair other = MakeLoopbackPair({"korvel"});
  LossWatch self;
  self = WatchLoss(other.server, [&] { self.Cancel(); });   // from inside: returns at once
  other.server->Close();
  EXPECT_FALSE(self);
}

TEST(WatchLoss, AConnectionDestroyedWithoutBeingLostCountsAsGone) {
  bool ran = false;
  LossWatch watch;
  {
    LoopbackPair pair = MakeLoopbackPair({"korvel"});
    watch = WatchLoss(pair.client, [&] { ran = true; });
  }
  EXPECT_TRUE(ran);
}

TEST(WatchLoss, GivesAnEmptyWatchForAConnectionThatIsNotTheRuntimes) {
  EXPECT_FALSE(WatchLoss(nullptr, [] {}));
  EXPECT_EQ(IdentityOf(nullptr).transport, "");
}

TEST(IdentityOf, NamesThisProcessForTheInProcessPair) {
  LoopbackPair pair = MakeLoopbackPair({"korvel"});
  const PeerIdentity identity = IdentityOf(pair.server);
  EXPECT_EQ(identity.transport, "in-process");
  EXPECT_EQ(identity.pid, getpid());
  EXPECT_EQ(identity.uid, static_cast<long>(geteuid()));
  EXPECT_NE(identity.Describe().find("pid " + std::to_string(getpid())), std::string::npos) << identity.Describe();
}

}  // namespace
