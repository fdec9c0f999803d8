// The object tables of a connection end: ids, counting and lifetime.
#include "fakes.h"

#include <vemra/proglibs/conduit/loopback.h>

#include <lumo/trace.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace vemra::proglibs::conduit;
using namespace conduit_test;

class Tables : public ::testing::Test {
 protected:
  LoopbackPair pair = MakeLoopbackPair({"korvel"});
  // Refers into `pair`, so it must stay declared after it.
  ConnectionHandler& end = *pair.client;
  // Their addresses serve as identities in the table; the values don't matter.
  int objectA = 0, objectB = 0;

  // Every call counts as one more sending of the object, so calling this just to look a stub up
  // would raise its count.
  std::shared_ptr<FakeStub> StubOf(void* object, const std::string& interfaceName, std::atomic<int>* made = nullptr) {
    return std::static_pointer_cast<FakeStub>(end.GetOrCreateStub(object, interfaceName, FakeStubFactory(made)));
  }
};

TEST_F(Tables, GiveTheSameStubForTheSameObjectAndInterfaceWithItsCountRaised) {
  std::atomic<int> made{0};
  const auto first = StubOf(&objectA, "Set", &made);
  const auto second = StubOf(&objectA, "Set", &made);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  // One for making the stub and one for the second sending, though the factory ran once.
  EXPECT_EQ(first->count, 2);
  EXPECT_EQ(first->GetObjectId(), 1);
  EXPECT_EQ(end.GetStub(1), first);
}

TEST_F(Tables, GiveAnotherStubForAnotherInterfaceOrObject) {
  // The table's key is the object together with the interface name, so one object may have several
  // stubs, each with its own id and count.
  const auto asSet = StubOf(&objectA, "Set", nullptr);
  const auto asSheet = StubOf(&objectA, "Sheet", nullptr);
  const auto other = StubOf(&objectB, "Set", nullptr);
  EXPECT_NE(asSet, asSheet);
  // Compared as sets: the three ids must be different and come from 1 to 3, in whichever order.
  EXPECT_EQ(std::set<int>({asSet->GetObjectId(), asSheet->GetObjectId(), other->GetObjectId()}),
            std::set<int>({1, 2, 3}));
  EXPECT_EQ(asSet->count, 1);
}

TEST_F(Tables, NumberObjectsFromOneAndNeverReuseAnId) {
  auto stub = StubOf(&objectA, "Set", nullptr);
  EXPECT_EQ(stub->GetObjectId(), 1);
  end.DecreaseStubReferenceCount(stub, 1, "Set");
  EXPECT_EQ(end.GetStub(1), nullptr);
  // The same object and interface get 2 and not 1 again, so a late message for id 1 can't reach
  // the new stub.
  EXPECT_EQ(StubOf(&objectA, "Set", nullptr)->GetObjectId(), 2);
  EXPECT_EQ(pair.server->GetOrCreateStub(&objectA, "Set", FakeStubFactory())->GetObjectId(), 1)
      << "each end numbers its own objects";
}

TEST_F(Tables, DropAStubOnlyWhenItsCountReachesZeroOrLess) {
  auto destroyed = std::make_shared<bool>(false);
  auto stub = StubOf(&objectA, "Set", nullptr);
  stub->destroyed = destroyed;
  // Raises the count to 2 and drops the returned reference at once; the count does not depend on
  // shared_ptr references.
  StubOf(&objectA, "Set", nullptr);
  end.DecreaseStubReferenceCount(stub, 1, "Set");
  EXPECT_EQ(end.GetStub(1), stub);
  // From 1 down by 4 gives -3. A release larger than the count must still drop the stub, so a test
  // for exactly zero would not do.
  end.DecreaseStubReferenceCount(stub, 4, "Set");
  EXPECT_EQ(stub->count, -3);
  EXPECT_EQ(end.GetStub(1), nullptr);
  // The last reference outside the table; if the stub survives this, the table still holds it.
  stub.reset();
  EXPECT_TRUE(*destroyed) << "the table kept the dropped stub alive";
}

// A stub reports a count below zero from DecreaseReferenceCount, which runs
// under the table lock. The report sink is the user's and may use the
// connection: it must run once the lock is released.
TEST_F(Tables, DeliverAStubsReportAboutItsCountAfterTheTableLockIsReleased) {
  auto stub = StubOf(&objectA, "Set", nullptr);
  stub->onDecrease = [](int count) {
    if (count < 0) lumo_sds_log("fake", 1, "FakeStub::DecreaseReferenceCount", "TEST", lumo_sds_fatal(1, 1, "negative"));
  };
  std::promise<void> looked;
  std::thread lookup;
  bool tableFree = false;
  const lumo::ReportSink previous = lumo::SetReportSink([&](const lumo::Report&) {
    // From another thread, so that a lock still held fails the test instead of hanging it.
    lookup = std::thread([&] {
      end.GetStub(1);
      looked.set_value();
    });
    tableFree = looked.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  end.DecreaseStubReferenceCount(stub, 5, "Set");
  lumo::SetReportSink(previous);
  if (lookup.joinable()) lookup.join();
  EXPECT_TRUE(tableFree) << "the sink ran while the table lock was held";
}

TEST_F(Tables, LowerTheCountOfAStubThatIsNotInTheTableAndDropNothingElse) {
  const auto listed = StubOf(&objectA, "Set", nullptr);
  // A new stub starts with a count of 1, so the release below brings it to 0. The table must
  // compare the stub itself, because a match by id would drop `listed`.
  auto stranger = std::make_shared<FakeStub>(&objectA, 1);   // same id and object, not the table's
  end.DecreaseStubReferenceCount(stranger, 1, "Set");
  EXPECT_EQ(stranger->count, 0);
  EXPECT_EQ(end.GetStub(1), listed);
  // A null stub must be accepted without effect.
  end.DecreaseStubReferenceCount(nullptr, 1, "Set");
}

TEST_F(Tables, HoldProxiesWeaklyAndLetADroppedProxyLeave) {
  std::atomic<int> made{0};
  auto proxy = end.GetOrCreateProxy(7, FakeProxyFactory(&made));
  auto again = end.GetOrCreateProxy(7, FakeProxyFactory(&made));
  EXPECT_EQ(proxy, again);
  EXPECT_EQ(std::static_pointer_cast<FakeProxy>(proxy)->count, 2);
  std::weak_ptr<IProxy> watch = proxy;
  proxy.reset();
  again.reset();
  EXPECT_TRUE(watch.expired()) << "the table kept the proxy alive";
  // With the first proxy dead, the id needs a new one, whose count starts again at 1 instead of
  // going on from 2.
  const auto fresh = end.GetOrCreateProxy(7, FakeProxyFactory(&made));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(std::static_pointer_cast<FakeProxy>(fresh)->count, 1);
}

TEST_F(Tables, KeepANewerLiveProxyWhenAnOldOneIsRemovedLate) {
  auto old = std::static_pointer_cast<FakeProxy>(end.GetOrCreateProxy(7, FakeProxyFactory()));
  // Keeps the destructor from removing the entry, so that the test can make that call itself at a
  // later, awkward moment.
  old->removeOnDestroy = false;
  old.reset();   // dead, but its RemoveProxy has not run yet
  const auto newer = end.GetOrCreateProxy(7, FakeProxyFactory());
  // RemoveProxy gets nothing but the id, so it can't tell who calls. It has to leave an entry
  // whose proxy is alive; otherwise the next lookup would make a second proxy for id 7.
  end.RemoveProxy(7);   // the old proxy's late removal
  EXPECT_EQ(end.GetOrCreateProxy(7, FakeProxyFactory()), newer);
  EXPECT_EQ(std::static_pointer_cast<FakeProxy>(newer)->count, 2);
}

TEST_F(Tables, MakeOneStubWhenManyThreadsSendTheSameObjectAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<IStub>> seen(kThreads);
  // Holds the threads back until all have been started, which makes it likelier that they meet in
  // the table.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes its own element of a vector that is not resized, so no lock is needed.
      seen[t] = end.GetOrCreateStub(&objectA, "Set", FakeStubFactory());
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (const auto& stub : seen) EXPECT_EQ(stub, seen[0]);
  // Every one of the eight sendings is counted, including those that lost the race to make the
  // stub.
  EXPECT_EQ(std::static_pointer_cast<FakeStub>(seen[0])->count, kThreads);
  EXPECT_EQ(end.GetStub(seen[0]->GetObjectId()), seen[0]);
}

TEST_F(Tables, KeepOneProxyWhenManyThreadsReceiveTheSameIdAtOnce) {
  constexpr int kThreads = 8;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<IProxy>> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Several threads may run the factory for the same id. `destroyed` counts the proxies that
      // lost and died: with two losers the kept proxy has a count of 6, and 6 + 2 is 8.
      seen[t] = end.GetOrCreateProxy(9, [destroyed](int id, std::shared_ptr<ConnectionHandler> connection) {
        auto proxy = std::make_shared<FakeProxy>(id, std::move(connection));
        proxy->destroyed = destroyed;
        return proxy;
      });
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (const auto& proxy : seen) EXPECT_EQ(proxy, seen[0]);
  // Every received reference is counted once: by the kept proxy, or released
  // by a losing one as it died.
  EXPECT_EQ(std::static_pointer_cast<FakeProxy>(seen[0])->count + *destroyed, kThreads);
}

TEST_F(Tables, LetAStubMadeDuringTheFactoryOfAnotherComeOutRight) {
  // A factory that sends another object first (as a stub whose constructor
  // registers a related object would) must not deadlock on the table lock.
  auto outer = end.GetOrCreateStub(&objectA, "Set", [&](void* object, int id, std::shared_ptr<ConnectionHandler> c) {
    // The outer stub has its id 1 before its factory runs, so this one gets 2.
    c->GetOrCreateStub(&objectB, "Sheet", FakeStubFactory());
    return std::make_shared<FakeStub>(object, id);
  });
  EXPECT_EQ(outer->GetObjectId(), 1);
  EXPECT_NE(end.GetStub(2), nullptr);
}

}  // namespace
