// Who reads a connection next: the lead's decisions, situation by situation,
// without threads or sockets.
#include "socket/lead.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vemra::proglibs::conduit::detail {
namespace {

// Two callers and two idle serving threads, around one lead.
struct World {
  Lead lead;
  LeadSeat a{true}, b{true};      // callers
  LeadSeat s{false}, t{false};    // idle serving threads
  Lead::Effects scratch;

  LeadSeat* Seat(char name) {
    switch (name) {
      case 'a': return &a;
      case 'b': return &b;
      case 's': return &s;
      case 't': return &t;
    }
    return nullptr;
  }
  // Busy or not, with `idle` idle serving threads of which `spinning` are awake.
  static Lead::Situation At(bool busy, unsigned idle = 1, unsigned spinning = 0, bool buffered = false) {
    Lead::Situation situation;
    situation.busy = busy;
    situation.idle = idle;
    situation.spinning = spinning;
    situation.buffered = buffered;
    return situation;
  }
};

struct Expect {
  Lead::Holder holder;
  char leader = 0;             // which seat leads, when a seat does
  char handedTo = 0;           // which seat must be told (and woken)
  bool armChanged = false;
  bool armed = false;
  bool wakeIdle = false;
};

struct Situation {
  const char* name;
  std::function<void(World&)> before;                   // brings the lead into the situation
  std::function<void(World&, Lead::Effects&)> event;    // what happens then
  Expect expect;
};

// Test logs name a situation instead of dumping its bytes.
void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

const Situation kSituations[] = {
    {"LoneCallerTakesTheLeadFromTheKernelAndDisarmsIt", [](World&) {},
     [](World& w, Lead::Effects& e) { EXPECT_TRUE(w.lead.CallerWaits(w.a, e)); },
     {Lead::Holder::kSeat, 'a', 0, true, false, false}},
    {"SecondCallerFollowsWhileTheFirstReads",
     [](World& w) { w.lead.CallerWaits(w.a, w.scratch); },
     [](World& w, Lead::Effects& e) { EXPECT_FALSE(w.lead.CallerWaits(w.b, e)); },
     {Lead::Holder::kSeat, 'a', 0, false, false, false}},
    {"ReadingCallerHandsTheLeadToTheFollowingCaller",
     [](World& w) {
       w.lead.CallerWaits(w.a, w.scratch);
       w.lead.CallerWaits(w.b, w.scratch);
     },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true), e); },
     {Lead::Holder::kSeat, 'b', 'b', false, false, false}},
    {"WithNoCallerWaitingTheLeadGoesToAnAwakeIdleThreadWithoutAWakeUp",
     [](World& w) {
       w.lead.CallerWaits(w.a, w.scratch);
       w.lead.SpinnerLooks(w.s, w.scratch);
     },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true, 2, 1), e); },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"WithNobodyAwakeTheKernelWatchesAgain",
     [](World& w) { w.lead.CallerWaits(w.a, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"BytesLeftInTheBufferWakeASleepingThreadToReadThem",
     [](World& w) { w.lead.CallerWaits(w.a, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true, 1, 0, true), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, true}},
    {"BusyConnectionWakesASleepingThreadToStayAwakeToo",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true, 3, 1), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, true}},
    {"IdleConnection_ASpinThatEndsWithNothingReadWakesNobody",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.SpinnerLeaves(w.s, World::At(false, 3, 1), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"NoMoreThanFourThreadsStayAwake",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true, 6, Lead::kMostSpinners), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"AnAwakeIdleThreadTakesTheSocketOverFromTheKernel", [](World&) {},
     [](World& w, Lead::Effects& e) { EXPECT_TRUE(w.lead.SpinnerLooks(w.s, e)); },
     {Lead::Holder::kSeat, 's', 0, true, false, false}},
    {"ACallerLeavesTheLeadWithAnAwakeIdleThreadThatReads",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { EXPECT_FALSE(w.lead.CallerWaits(w.a, e)); },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"ASecondAwakeIdleThreadWaitsToBeHandedTheLead",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { EXPECT_FALSE(w.lead.SpinnerLooks(w.t, e)); },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"TheKernelWakesASleepingThreadThatThenReads", [](World&) {},
     [](World& w, Lead::Effects&) { EXPECT_TRUE(w.lead.KernelFired(w.s)); },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"AThreadTheKernelWokeAfterACallerTookTheLeadGoesBackToSleep",
     [](World& w) { w.lead.CallerWaits(w.a, w.scratch); },
     [](World& w, Lead::Effects&) { EXPECT_FALSE(w.lead.KernelFired(w.s)); },
     {Lead::Holder::kSeat, 'a', 0, false, false, false}},
    {"ACallerWhoseReplyCameNoLongerFollows",
     [](World& w) {
       w.lead.CallerWaits(w.a, w.scratch);
       w.lead.CallerWaits(w.b, w.scratch);
       w.lead.Delivered(w.b);
     },
     [](World& w, Lead::Effects& e) { w.lead.Pass(World::At(true), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"BytesThatCameBehindTheHandshakeAreReadByAnIdleThread",
     [](World& w) { w.lead.BytesBuffered(w.scratch); },
     [](World& w, Lead::Effects&) { EXPECT_TRUE(w.lead.TakeBuffered(w.s)); },
     {Lead::Holder::kSeat, 's', 0, false, true, false}},
    {"AThreadServingOneRequestKeepsTheLeadWithTheKernelWatching",
     [](World& w) { w.lead.SpinnerLooks(w.s, w.scratch); },
     [](World& w, Lead::Effects& e) { w.lead.PassToServe(w.s, World::At(false, 1, 1), e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"AnotherAwakeThreadOnlyWatchesWhatIsKeptForTheServingOne",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 2, 2), w.scratch);
     },
     [](World& w, Lead::Effects& e) {
       EXPECT_FALSE(w.lead.SpinnerLooks(w.t, e));
       EXPECT_TRUE(w.lead.WatchesKept());
     },
     {Lead::Holder::kKernel, 0, 0, true, false, false}},
    {"TheServingThreadTakesItsKeptLeadBack",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 2, 2), w.scratch);
       w.lead.SpinnerLooks(w.t, w.scratch);
     },
     [](World& w, Lead::Effects& e) { EXPECT_TRUE(w.lead.SpinnerLooks(w.s, e)); },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"AWatcherTakesTheKeptLeadWhenAFrameComesFirst",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 2, 2), w.scratch);
       w.lead.SpinnerLooks(w.t, w.scratch);
     },
     [](World& w, Lead::Effects&) { EXPECT_TRUE(w.lead.TakeKept(w.t)); },
     {Lead::Holder::kSeat, 't', 0, false, false, false}},
    {"TheLastWatcherThatFallsAsleepLeavesTheKeptLeadToTheKernel",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 2, 2), w.scratch);
       w.lead.SpinnerLooks(w.t, w.scratch);
     },
     [](World& w, Lead::Effects& e) { w.lead.StopsSpinning(w.t, e); },
     {Lead::Holder::kKernel, 0, 0, true, true, false}},
    {"ACallerStillTakesAKeptLead",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 1, 1), w.scratch);
     },
     [](World& w, Lead::Effects& e) { EXPECT_TRUE(w.lead.CallerWaits(w.a, e)); },
     {Lead::Holder::kSeat, 'a', 0, true, false, false}},
    {"ACallerThatTookAKeptLeadLeavesItKeptAgain",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.PassToServe(w.s, World::At(false, 2, 2), w.scratch);
       w.lead.SpinnerLooks(w.t, w.scratch);   // watches
       w.lead.CallerWaits(w.a, w.scratch);    // the serving thread calls back
     },
     [](World& w, Lead::Effects& e) {
       w.lead.Pass(World::At(true, 1, 2), e);
       EXPECT_TRUE(w.lead.WatchesKept());
       EXPECT_FALSE(w.lead.SpinnerLooks(w.t, e));
       EXPECT_TRUE(w.lead.SpinnerLooks(w.s, e));
     },
     {Lead::Holder::kSeat, 's', 0, false, false, false}},
    {"OnABusyConnectionTheServingThreadPassesTheLeadAsEver",
     [](World& w) {
       w.lead.SpinnerLooks(w.s, w.scratch);
       w.lead.SpinnerLooks(w.t, w.scratch);
     },
     [](World& w, Lead::Effects& e) { w.lead.PassToServe(w.s, World::At(true, 2, 2), e); },
     {Lead::Holder::kSeat, 't', 0, false, false, false}},
    {"ACallerThatTakesTheLeadReadsTheBufferedBytesItself",
     [](World& w) { w.lead.BytesBuffered(w.scratch); },
     [](World& w, Lead::Effects& e) {
       w.lead.CallerWaits(w.a, e);
       EXPECT_FALSE(w.lead.TakeBuffered(w.s));
     },
     {Lead::Holder::kSeat, 'a', 0, true, false, false}},
};

class LeadSituations : public ::testing::TestWithParam<Situation> {};

TEST_P(LeadSituations, DecideAsExpected) {
  const Situation& situation = GetParam();
  World world;
  situation.before(world);
  Lead::Effects effects;
  situation.event(world, effects);
  const Expect& expect = situation.expect;
  EXPECT_EQ(world.lead.Held(), expect.holder);
  if (expect.leader != 0) {
    EXPECT_TRUE(world.lead.Leads(*world.Seat(expect.leader)));
  }
  EXPECT_EQ(effects.handedTo, expect.handedTo != 0 ? world.Seat(expect.handedTo) : nullptr);
  EXPECT_EQ(effects.armChanged, expect.armChanged);
  EXPECT_EQ(world.lead.Armed(), expect.armed);
  EXPECT_EQ(effects.wakeIdle, expect.wakeIdle);
}

INSTANTIATE_TEST_SUITE_P(Table, LeadSituations, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lead, OneWakeUpOfTheIdleThreadsIsOutstandingAtATimeExceptOnLoss) {
  Lead lead;
  Lead::Effects first, second, third, lost;
  lead.RequestWake(first);
  lead.RequestWake(second);
  EXPECT_TRUE(first.wakeIdle);
  EXPECT_FALSE(second.wakeIdle) << "the thread that takes the first passes another on";
  lead.WakeTaken();
  lead.RequestWake(third);
  EXPECT_TRUE(third.wakeIdle);
  lead.RequestWake(lost, true);
  EXPECT_TRUE(lost.wakeIdle);
}

// The fault behind an idle connection that kept a core busy: an awake thread
// whose spin ended woke a sleeping one, which spun and woke the next, for
// ever. Round after round of spins with nothing to read must settle with no
// wake-up at all.
TEST(Lead, SpinsOfAnIdleConnectionSettleWithoutWakingAnyone) {
  Lead lead;
  LeadSeat s{false}, t{false};
  for (int round = 0; round < 10; ++round) {
    for (LeadSeat* spinner : {&s, &t}) {
      Lead::Effects effects;
      lead.SpinnerLooks(*spinner, effects);
      Lead::Situation idle;
      idle.idle = 3;
      idle.spinning = 1;
      lead.SpinnerLeaves(*spinner, idle, effects);
      EXPECT_FALSE(effects.wakeIdle) << "round " << round;
      EXPECT_EQ(lead.Held(), Lead::Holder::kKernel);
    }
  }
  EXPECT_TRUE(lead.Armed());
}

// Arming decisions are numbered so that the kernel ends with the last one.
// A hand-over is the lead going from one thread to another; a thread that
// takes it back, or takes the socket from the kernel itself, hands nothing.
TEST(Lead, CountsHandOversBetweenThreadsOnly) {
  World w;
  Lead::Effects e;
  EXPECT_TRUE(w.lead.CallerWaits(w.a, e));          // a caller reads its own reply
  w.lead.Pass(World::At(true), e);                  // back to the kernel
  EXPECT_TRUE(w.lead.SpinnerLooks(w.s, e));         // an awake thread takes the socket over
  w.lead.PassToServe(w.s, World::At(false, 1, 1), e);
  EXPECT_TRUE(w.lead.SpinnerLooks(w.s, e));         // and takes back what was kept for it
  EXPECT_EQ(w.lead.HandOvers(), 0u);

  EXPECT_FALSE(w.lead.CallerWaits(w.a, e));         // follows the awake thread
  w.lead.Pass(World::At(true), e);                  // handed to the caller
  EXPECT_EQ(w.lead.HandOvers(), 1u);
  w.lead.SpinnerLooks(w.t, e);
  w.lead.Pass(World::At(true), e);                  // handed to an awake thread
  EXPECT_EQ(w.lead.HandOvers(), 2u);
  w.lead.Pass(World::At(false), e);                 // to the kernel, which wakes a sleeping one
  EXPECT_TRUE(w.lead.KernelFired(w.s));
  EXPECT_EQ(w.lead.HandOvers(), 3u);
}

TEST(Lead, EveryChangeOfTheArmingIsANewDecision) {
  Lead lead;
  LeadSeat a{true};
  const auto start = lead.ArmDecision();
  Lead::Effects take, give, again;
  lead.CallerWaits(a, take);
  lead.Pass(Lead::Situation{}, give);
  lead.Pass(Lead::Situation{}, again);   // already armed: no new decision
  EXPECT_EQ(lead.ArmDecision(), start + 2);
  EXPECT_FALSE(again.armChanged);
}

}  // namespace
}  // namespace vemra::proglibs::conduit::detail
