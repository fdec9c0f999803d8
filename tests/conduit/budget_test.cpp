// The process's budget for requests in service: its bounds hold whatever the
// connections do, and a connection that holds nothing still gets in while
// others hold the rest.
#include "socket/budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

// Connections that take from the budget, each keeping what it holds.
struct Connections {
  explicit Connections(int count) : held(static_cast<std::size_t>(count)) {}
  ~Connections() {
    for (Holding& each : held) {
      while (each.requests > 0) Give(each, each.bytes / each.requests);
    }
  }
  bool Take(int connection, std::size_t bytes, bool chained = false) {
    Holding& each = held[static_cast<std::size_t>(connection)];
    if (!TakeFromBudget(bytes, each, chained)) return false;
    ++each.requests;
    each.bytes += bytes;
    if (chained) ++each.chained;
    return true;
  }
  static void Give(Holding& each, std::size_t bytes) {
    if (each.chained > 0) --each.chained;
    --each.requests;
    each.bytes -= bytes;
    ReturnToBudget(bytes);
  }
  // Takes until refused; how many it got.
  int Fill(int connection, std::size_t bytes) {
    int taken = 0;
    while (Take(connection, bytes)) ++taken;
    return taken;
  }
  std::vector<Holding> held;
};

class Budget : public ::testing::Test {
 protected:
  void SetUp() override { SetProcessBudget(64, 64 * 1024); }
  void TearDown() override { SetProcessBudget(256, std::size_t{1} << 30); }
};

TEST_F(Budget, NeverGrantsMoreRequestsOrBytesThanItHoldsWhateverTheConnections) {
  {
    Connections connections(100);
    for (int round = 0; round < 3; ++round) {
      for (int c = 0; c < 100; ++c) connections.Take(c, 100);
    }
    EXPECT_LE(BudgetInUse().requests, 64u);
    EXPECT_LE(BudgetInUse().bytes, 64u * 1024);
  }
  {
    Connections connections(10);
    for (int c = 0; c < 10; ++c) connections.Fill(c, 4000);
    EXPECT_LE(BudgetInUse().bytes, 64u * 1024);
  }
  EXPECT_EQ(BudgetInUse().requests, 0u);
  EXPECT_EQ(BudgetInUse().bytes, 0u);
}

TEST_F(Budget, AConnectionThatHoldsNothingGetsInWhileOthersHoldTheRest) {
  const struct {
    const char* what;
    int greedy;           // connections that take all they can, one after another
    std::size_t bytes;    // each request's size
  } cases[] = {
      {"one connection that takes all it can", 1, 10},
      {"three that take all they can, in requests", 3, 10},
      {"three that take all they can, in bytes", 3, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connections connections(c.greedy + 1);
    for (int g = 0; g < c.greedy; ++g) connections.Fill(g, c.bytes);
    EXPECT_TRUE(connections.Take(c.greedy, c.bytes)) << "a newcomer was kept out";
  }
}

TEST_F(Budget, KeepsAReserveOfAFewRequestsForEachConnection) {
  Connections connections(3);
  EXPECT_EQ(connections.Fill(0, 10), 48 + 0) << "a connection alone takes all but the reserve";
  EXPECT_EQ(connections.Fill(1, 10), 4) << "a second takes its own few from the reserve";
  EXPECT_EQ(connections.Fill(2, 10), 4);
  Connections large(1);
  EXPECT_EQ(large.Fill(0, 5000), 0) << "the reserve's bytes are shared too";
}

// Four calls of a connection that each wait for a callback in their chain:
// the callbacks are not counted among its own few, or its calls would fail
// while others hold the rest; their bytes and the bounds still hold.
TEST_F(Budget, CallbacksOfWaitingCallsAreNotCountedAmongTheConnectionsOwnFew) {
  Connections connections(2);
  ASSERT_EQ(connections.Fill(0, 10), 48);
  for (int call = 0; call < 4; ++call) ASSERT_TRUE(connections.Take(1, 10)) << "call " << call;
  EXPECT_FALSE(connections.Take(1, 10)) << "a fifth call of its own";
  for (int call = 0; call < 4; ++call) EXPECT_TRUE(connections.Take(1, 10, true)) << "the callback of call " << call;
  EXPECT_FALSE(connections.Take(1, 5000, true)) << "past its part of the reserve's bytes";
  while (connections.Take(1, 10, true)) {
  }
  EXPECT_EQ(BudgetInUse().requests, 64u) << "the bound holds for callbacks too";
}

}  // namespace
}  // namespace vemra::proglibs::conduit::detail
