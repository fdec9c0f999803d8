// A client process is killed while the server of this process is calling
// back into it.
#include "fault_support.h"

#include "support/process.h"

#include <gtest/gtest.h>

namespace hardening {
namespace {

using test_support::Child;
using test_support::TempDir;

TEST(ClientLoss, AServerCallingBackIntoAKilledClientReturnsReleasesWhatItMadeForItAndServesTheNext) {
  const TempDir dir;
  const AddressScope address(dir.Address());
  const std::vector<std::string> environment{"CONDUIT_ADDRESS_KORVEL=" + dir.Address()};
  const ServerScope server;
  const long callsBefore = Server().methods.calls[20].load();

  {
    // Its monitor blocks for good when the server calls it back.
    Child stalling(PeerProgram(), {"stall-client"}, environment);
    ASSERT_FALSE(stalling.WaitForLine("in-callback", 20s).empty()) << "the client never got the call back";
    EXPECT_EQ(Server().methods.calls[20].load(), callsBefore + 1);
    EXPECT_EQ(Server().printers.Live(), 1);   // the client's printer, whose call is blocked in the call back
    stalling.Kill();
  }
  // The call back returns, printerOperation1 returns, and the connection's
  // objects go: the printer too.
  EXPECT_TRUE(Eventually([] { return LiveServerObjects() == 0; })) << LiveServerObjects() << " server objects left";

  Child next(PeerProgram(), {"client", "1", "2", "1"}, environment);
  EXPECT_EQ(next.Wait(60s).exitCode, 0) << "the next client was not served in full";
  EXPECT_TRUE(Eventually([] { return LiveServerObjects() == 0; }));
  EXPECT_EQ(Server().mismatches.load(), 0);
}

}  // namespace
}  // namespace hardening
