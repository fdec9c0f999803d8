// The server process is killed while clients of this process are in the
// middle of calls, then started again.
#include "fault_support.h"

#include "support/process.h"

#include <vemra/iface/korvel/korvel.h>
#include <vemra/proglibs/conduit/errors.h>

#include <gtest/gtest.h>

#include <memory>

namespace hardening {
namespace {

using test_support::Child;
using test_support::TempDir;

using vemra::iface::Korvel::IPrintDevice;
namespace conduit = vemra::proglibs::conduit;

std::unique_ptr<Child> StartServer(const std::vector<std::string>& environment) {
  auto server = std::make_unique<Child>(PeerProgram(), std::vector<std::string>{"server"}, environment);
  EXPECT_FALSE(server->WaitForLine("ready", 20s).empty()) << "the server did not start";
  return server;
}

std::string Problems() {
  const std::lock_guard<std::mutex> hold(Client().lock);
  std::string text;
  for (const std::string& problem : Client().problems) text += problem + "\n";
  return text;
}

TEST(ServerLoss, ClientsSeeTheLossReleaseEverythingAndConnectAgainWhenTheServerIsKilledAndRestarted) {
  const TempDir dir;
  const AddressScope address(dir.Address());
  const std::vector<std::string> environment{"CONDUIT_ADDRESS_KORVEL=" + dir.Address()};
  std::unique_ptr<Child> server = StartServer(environment);
  const long errorsBefore = Client().errors.load();

  // Threads that call every interface until the connection is lost.
  constexpr int kThreads = 6;
  std::atomic<int> started{0}, lost{0}, emptyAfterLoss{0};
  Workers workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.Run([&, t] {
      std::shared_ptr<IPrintDevice> device = IPrintDevice::Connect();
      if (!device) return;
      int sequence = 0;
      bool counted = false;
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < until) {
        if (RunIteration(device, 9000 + t, sequence) == Outcome::kLost) {
          lost.fetch_add(1);
          break;
        }
        if (!counted) started.fetch_add(1);
        counted = true;
      }
      // Once lost, a call returns at once, and a result is empty.
      if (device->registerClient(MakeQuietClient()) == nullptr) emptyAfterLoss.fetch_add(1);
      device->notifyReconditionAction(vemra::iface::Korvel::RECONDITIONACTIONTYPE_SWITCH_ON_ACCESSORY);
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kThreads; }, 30s)) << "the clients did not get going";

  server->Kill();
  ASSERT_TRUE(workers.JoinWithin(30s)) << "a call did not return after the server was killed";
  EXPECT_EQ(lost.load(), kThreads);
  EXPECT_EQ(emptyAfterLoss.load(), kThreads);
  // No check failed while the connection was alive, and every callback
  // object the clients had handed to the server was released with the
  // connection.
  EXPECT_EQ(Client().errors.load(), errorsBefore) << Problems();
  EXPECT_TRUE(Eventually([] { return LiveClientObjects() == 0; })) << LiveClientObjects() << " client objects left";

  // Nobody answers at the address now.
  EXPECT_THROW(IPrintDevice::Connect(), conduit::ConnectError);

  // A new server at the same address serves new connections in full.
  server = StartServer(environment);
  {
    std::shared_ptr<IPrintDevice> device = IPrintDevice::Connect();
    ASSERT_NE(device, nullptr);
    int sequence = 0;
    EXPECT_EQ(RunIteration(device, 9100, sequence), Outcome::kDone);
  }
  EXPECT_EQ(Client().errors.load(), errorsBefore) << Problems();
  EXPECT_TRUE(Eventually([] { return LiveClientObjects() == 0; }));
  server->CloseInput();
  EXPECT_EQ(server->Wait(20s).exitCode, 0) << "the restarted server found a problem or kept objects alive";
}

}  // namespace
}  // namespace hardening
