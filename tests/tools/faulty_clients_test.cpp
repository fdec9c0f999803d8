// The simulator against clients that vanish or misbehave, between real
// processes: korvel-printd in a child, clients that are killed or close
// (korvel_faulty_client, or this process itself), clients that never answer
// a call back or answer late, and an honest korvel-submit job beside them.
//
// Each test prints the server's figures (descriptors, threads, resident
// memory) before, at the peak and after, and the honest job's times, as
// "figures:" lines for the record.
#include "support/process.h"
#include "support/quiet_client.h"

#include <vemra/iface/korvel/korvel.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>

namespace {

using namespace test_support;
using namespace vemra::iface::Korvel;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kPrintd = KORVEL_PRINTD_PATH;
const std::string kSubmit = KORVEL_SUBMIT_PATH;
const std::string kFaulty = KORVEL_FAULTY_CLIENT_PATH;

struct Figures {
  int descriptors = 0;
  int threads = 0;
  long residentKib = 0;

  static Figures Of(pid_t pid) { return {OpenDescriptors(pid), ThreadCount(pid), ResidentKib(pid)}; }
  void TakeMax(const Figures& other) {
    descriptors = std::max(descriptors, other.descriptors);
    threads = std::max(threads, other.threads);
    residentKib = std::max(residentKib, other.residentKib);
  }
  std::string Text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
           std::to_string(residentKib) + " KiB resident";
  }
};

// Samples the figures of `pid` every 20 ms while it lives, keeping the largest.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : peak_(Figures::Of(pid)) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        const Figures now = Figures::Of(pid);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          peak_.TakeMax(now);
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  Figures Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Figures peak_;
  std::thread thread_;
};

class FaultyClients : public ::testing::Test {
 protected:
  std::unique_ptr<Child> StartServer(std::vector<std::string> flags) {
    auto server = std::make_unique<Child>(kPrintd, flags);
    EXPECT_TRUE(server->WaitForOutput("korvel-printd is serving", seconds(10))) << server->OutputSoFar();
    return server;
  }

  // Runs an honest job to its end and gives its time; it must succeed.
  static double HonestJob(const std::vector<std::string>& flags) {
    const auto started = Clock::now();
    const Finished job = RunProgram(kSubmit, flags, {}, seconds(60));
    EXPECT_EQ(job.exitCode, 0) << job.All();
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // Waits (bounded) until the server's descriptors are back at `baseline`.
  static Figures SettleTo(pid_t pid, const Figures& baseline, milliseconds limit) {
    const auto until = Clock::now() + limit;
    Figures now = Figures::Of(pid);
    while (Clock::now() < until && (now.descriptors > baseline.descriptors || now.threads > baseline.threads)) {
      std::this_thread::sleep_for(milliseconds(50));
      now = Figures::Of(pid);
    }
    return now;
  }

  static void StopServer(Child& server) {
    server.Signal(SIGTERM);
    const Finished end = server.Wait(seconds(15));
    EXPECT_EQ(end.exitCode, 0) << end.All();
  }
};

// One client's cycle: connect, register a suspend client, go away.
void ConnectRegisterAndClose() {
  const auto device = IPrintDevice::Connect();
  ASSERT_NE(device, nullptr);
  class Quiet : public IPrinterSuspendClient {
   public:
    void reportRuntimeContradictions(const RuntimeContradictionList&) override {}
    void reportReconditionActions(const ReconditionActionList&) override {}
  };
  device->registerSuspendClient(std::make_shared<Quiet>());
  std::dynamic_pointer_cast<PrintDeviceProxy>(device)->GetConnectionHandler()->Close();
}

TEST_F(FaultyClients, AThousandClientsThatVanishAfterRegisteringLeaveNothingBehindAtTheServer) {
  auto server = StartServer({"--ppm", "6000"});
  const pid_t pid = server->Pid();
  // A few cycles first, so that what the server makes once (its first
  // connection's buffers, the log's) is in the baseline.
  for (int i = 0; i < 5; ++i) ConnectRegisterAndClose();
  std::this_thread::sleep_for(seconds(1));
  const Figures baseline = Figures::Of(pid);

  PeakWatch watch(pid);
  constexpr int kCycles = 1000;
  int killed = 0;
  for (int i = 0; i < kCycles; ++i) {
    if (i % 20 == 0) {
      // Every twentieth client is a process of its own, killed once it registered.
      Child client(kFaulty, {"register"});
      ASSERT_FALSE(client.WaitForLine("ready", seconds(10)).empty()) << client.OutputSoFar();
      client.Kill();
      ++killed;
    } else {
      ConnectRegisterAndClose();
    }
  }
  const Figures peak = watch.Stop();
  const Figures after = SettleTo(pid, baseline, seconds(10));
  std::this_thread::sleep_for(seconds(5));
  const Figures later = Figures::Of(pid);
  std::cout << "figures: " << kCycles << " vanished clients (" << killed << " killed): before " << baseline.Text()
            << "; peak " << peak.Text() << "; settled " << after.Text() << "; 5 s later " << later.Text() << '\n';

  EXPECT_LE(after.descriptors, baseline.descriptors) << "every client's descriptors were released";
  EXPECT_LE(after.threads, baseline.threads) << "every client's threads ended";
  EXPECT_LT(peak.descriptors, baseline.descriptors + 50) << "each client was dropped as it went, not at the end";

  // The server still serves, and logged each client as it left.
  EXPECT_EQ(HonestJob({"--sheets", "2"}) > 0, true);
  StopServer(*server);
  const std::string log = server->Wait(seconds(1)).out;
  EXPECT_THAT(log, ::testing::ContainsRegex("c[0-9]+ \\(pid [0-9]+, user .*\\) registered PrinterSuspendClient#1"));
  EXPECT_THAT(log, ::testing::ContainsRegex("c[0-9]+ \\(pid [0-9]+, user .*\\) left"));
}

TEST_F(FaultyClients, AClientThatAnswersLateOrNeverDoesNotHoldUpAnotherClientsJob) {
  const struct {
    const char* what;
    std::vector<std::string> mode;
    bool dropped;   // whether it misses the callback deadline
  } cases[] = {
      {"a client that never answers a call back", {"silent"}, true},
      {"a client that answers each call back after 1 s", {"slow", "1000"}, false},
  };
  // Ten sheets at 600 pages per minute: about a second of printing.
  const std::vector<std::string> job = {"--sheets", "10", "--auto-recover"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = StartServer({"--ppm", "600", "--callback-deadline", "2000"});
    const pid_t pid = server->Pid();
    const double alone = HonestJob(job);
    const Figures before = SettleTo(pid, Figures::Of(pid), milliseconds(500));

    PeakWatch watch(pid);
    double beside = 0;
    {
      Child faulty(kFaulty, c.mode);
      ASSERT_FALSE(faulty.WaitForLine("ready", seconds(10)).empty()) << faulty.OutputSoFar();
      beside = HonestJob(job);
      if (c.dropped) {
        EXPECT_TRUE(server->WaitForOutput("within 2000 ms", seconds(10))) << server->OutputSoFar();
      }
    }   // the faulty client is killed here
    const Figures peak = watch.Stop();
    std::this_thread::sleep_for(seconds(5));
    const Figures after = Figures::Of(pid);
    std::cout << "figures: " << c.what << ": honest job alone " << alone << " s, beside it " << beside
              << " s; server before " << before.Text() << "; peak " << peak.Text() << "; 5 s after it left "
              << after.Text() << '\n';

    // The brief's bound for a job beside a faulty client: twice its time
    // alone. Without a queue per client the job waited for the faulty
    // client's every answer (for good, or a second per call back).
    EXPECT_LT(beside, 2 * alone) << "alone " << alone << " s";
    EXPECT_LE(after.descriptors, before.descriptors);
    EXPECT_LE(after.threads, before.threads);
    StopServer(*server);
    const std::string log = server->Wait(seconds(1)).out;
    if (c.dropped) {
      EXPECT_THAT(log, ::testing::ContainsRegex(
                           "c[0-9]+ \\(pid [0-9]+, user .*\\) did not answer PrintDeviceClient#1\\."
                           "notifyEvent1\\(\\) within 2000 ms: dropped"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("did not answer")));
    }
  }
}

}  // namespace
