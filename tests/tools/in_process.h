// The simulator and the job client in one process: the simulator is
// registered as this process's server, and the client reaches it through the
// runtime's in-process connection, exactly as korvel-submit reaches
// korvel-printd (same objects, same calls, same threads on the server side).
#ifndef KORVEL_TESTS_TOOLS_IN_PROCESS_H
#define KORVEL_TESTS_TOOLS_IN_PROCESS_H

#include "printd/clients.h"
#include "printd/device.h"
#include "printd/engine.h"
#include "submit/job_runner.h"
#include "submit/progress_display.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tools_test {

// The simulator, serving while it lives.
class Simulator {
 public:
  explicit Simulator(printd::EngineConfig config, int verbosity = printd::Log::kCallbacks)
      : log(std::make_shared<printd::Log>(verbosity, logText)),
        engine(std::make_shared<printd::Engine>(std::move(config), log)),
        clients(std::make_shared<printd::Clients>(log, std::chrono::milliseconds(2000),
                                                  [e = engine](const void* owner) { e->DropOwner(owner); })),
        device(std::make_shared<printd::PrintDevice>(engine, log, clients)) {
    engine->SetObserver(device);
    engine->Start();
    printd::PrintDevice::Serve(device);
  }
  ~Simulator() { Shutdown(); }

  void Shutdown() {
    if (down_) return;
    down_ = true;
    engine->Stop(std::chrono::seconds(2));
    clients->Drain(std::chrono::seconds(1));
    printd::PrintDevice::Withdraw();
    clients->Shutdown(std::chrono::seconds(2));
    engine->Join();
  }

  // A fast engine: a page takes a millisecond.
  static printd::EngineConfig FastConfig() {
    printd::EngineConfig config = printd::DefaultConfig();
    config.pagesPerMinute = 60000;
    return config;
  }

  // What the simulator logged; shuts it down first, so nothing writes meanwhile.
  std::string LogText() {
    Shutdown();
    return logText.str();
  }

  std::ostringstream logText;
  std::shared_ptr<printd::Log> log;
  std::shared_ptr<printd::Engine> engine;
  std::shared_ptr<printd::Clients> clients;
  std::shared_ptr<printd::PrintDevice> device;

 private:
  bool down_ = false;
};

// Keeps every line and the last counts the runner showed.
class RecordingDisplay : public submit::ProgressDisplay {
 public:
  void Show(const submit::JobProgress::Counts& counts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = counts;
    ++shown_;
  }
  void Line(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  void Interrupt() override {}
  void Finish() override {}

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string Text() {
    std::string all;
    for (const auto& line : Lines()) all += line + "\n";
    return all;
  }
  submit::JobProgress::Counts Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  submit::JobProgress::Counts last_;
  int shown_ = 0;
};

}  // namespace tools_test

#endif  // KORVEL_TESTS_TOOLS_IN_PROCESS_H
