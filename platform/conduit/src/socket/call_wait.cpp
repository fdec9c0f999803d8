#include "socket/call_wait.h"

namespace vemra::proglibs::conduit::detail {

CallWait::Step CallWait::Next(const Situation& situation) {
  if (situation.replied) return Step::kTakeReply;
  if (situation.lost) return Step::kLost;
  if (situation.pastDeadline) return Step::kGiveUp;
  if (situation.chainWork) return Step::kServeChain;
  if (situation.leads || situation.leadFree) return Step::kRead;
  return Step::kWait;
}

CallWait::ReleaseStep CallWait::OnRelease(const Release& release) {
  if (release.overBacklog || release.routed >= kMostRoutedOnRelease) return ReleaseStep::kPassLead;
  if (release.wholeFrameBuffered) return ReleaseStep::kRouteBuffered;
  // Replies of the other callers may be just behind this one: one look at
  // the socket saves the wake-up that passing the lead to a sleeper costs.
  if (release.othersWait && !release.socketRead) return ReleaseStep::kReadSocket;
  return ReleaseStep::kPassLead;
}

}  // namespace vemra::proglibs::conduit::detail
