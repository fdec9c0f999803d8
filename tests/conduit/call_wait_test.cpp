// What a caller waiting for its reply does next, situation by situation,
// without threads or sockets: the deadline is looked at before any work,
// and releasing the lead never waits.
#include "socket/call_wait.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace vemra::proglibs::conduit::detail {
namespace {

using Step = CallWait::Step;
using ReleaseStep = CallWait::ReleaseStep;

struct Row {
  const char* name;
  CallWait::Situation situation;
  Step expected;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

CallWait::Situation At(bool replied, bool lost, bool pastDeadline, bool chainWork, bool leads, bool leadFree) {
  CallWait::Situation situation;
  situation.replied = replied;
  situation.lost = lost;
  situation.pastDeadline = pastDeadline;
  situation.chainWork = chainWork;
  situation.leads = leads;
  situation.leadFree = leadFree;
  return situation;
}

class Wait : public ::testing::TestWithParam<Row> {};

TEST_P(Wait, TakesTheStepItsSituationCallsFor) {
  EXPECT_EQ(CallWait::Next(GetParam().situation), GetParam().expected);
}

//                                                        replied lost  past   chain  leads  free
INSTANTIATE_TEST_SUITE_P(
    Situations, Wait,
    ::testing::Values(
        Row{"its reply has come", At(true, false, false, false, false, false), Step::kTakeReply},
        Row{"its reply came just as its deadline passed", At(true, false, true, true, true, false), Step::kTakeReply},
        Row{"its reply came as the connection was lost", At(true, true, false, false, false, false), Step::kTakeReply},
        Row{"the connection is lost", At(false, true, true, true, true, true), Step::kLost},
        Row{"past its deadline with chain work waiting", At(false, false, true, true, false, false), Step::kGiveUp},
        Row{"past its deadline while it leads", At(false, false, true, false, true, false), Step::kGiveUp},
        Row{"past its deadline with the lead free", At(false, false, true, false, false, true), Step::kGiveUp},
        Row{"past its deadline while another reads", At(false, false, true, false, false, false), Step::kGiveUp},
        Row{"chain work waits while it leads", At(false, false, false, true, true, false), Step::kServeChain},
        Row{"chain work waits while another reads", At(false, false, false, true, false, false), Step::kServeChain},
        Row{"it leads", At(false, false, false, false, true, false), Step::kRead},
        Row{"nobody reads", At(false, false, false, false, false, true), Step::kRead},
        Row{"another thread reads", At(false, false, false, false, false, false), Step::kWait}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

struct ReleaseRow {
  const char* name;
  CallWait::Release release;
  ReleaseStep expected;
};


CallWait::Release Released(bool whole, bool othersWait, bool socketRead, bool overBacklog, int routed = 0) {
  CallWait::Release release;
  release.wholeFrameBuffered = whole;
  release.othersWait = othersWait;
  release.socketRead = socketRead;
  release.overBacklog = overBacklog;
  release.routed = routed;
  return release;
}

TEST(Release, RoutesWhatIsBufferedLooksAtTheSocketOnceAndNeverWaits) {
  const ReleaseRow rows[] = {
      {"a whole frame is buffered", Released(true, false, false, false), ReleaseStep::kRouteBuffered},
      {"a whole frame is buffered, others wait", Released(true, true, true, false), ReleaseStep::kRouteBuffered},
      {"nothing buffered, nobody else waits", Released(false, false, false, false), ReleaseStep::kPassLead},
      {"nothing buffered, others wait", Released(false, true, false, false), ReleaseStep::kReadSocket},
      {"nothing buffered, others wait, socket looked at", Released(false, true, true, false), ReleaseStep::kPassLead},
      {"over the backlog with a frame buffered", Released(true, true, false, true), ReleaseStep::kPassLead},
      {"the most frames routed", Released(true, true, false, false, CallWait::kMostRoutedOnRelease),
       ReleaseStep::kPassLead},
  };
  for (const ReleaseRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CallWait::OnRelease(row.release), row.expected);
  }
}

}  // namespace
}  // namespace vemra::proglibs::conduit::detail
