#include "printd/signals.h"

#include <pthread.h>

namespace printd {

SignalWatcher::SignalWatcher(std::initializer_list<int> signals) {
  sigemptyset(&set_);
  for (const int signal : signals) sigaddset(&set_, signal);
  if (signals.size() > 0) wakeSignal_ = *signals.begin();
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  // The thread may still wait in sigwait: hand it one of its own signals.
  ending_ = true;
  pthread_kill(thread_.native_handle(), wakeSignal_);
  thread_.join();
}

void SignalWatcher::Start(std::function<bool(int)> onSignal) {
  thread_ = std::thread([this, onSignal = std::move(onSignal)] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set_, &signal) != 0) continue;
      if (ending_ || !onSignal(signal)) return;
    }
  });
}

}  // namespace printd
