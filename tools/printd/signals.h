// Signals as ordinary events: the watched signals are blocked in every
// thread and taken by one dedicated thread with sigwait, which runs a plain
// function for each. Nothing runs in a signal handler, so that function may
// use the library, locks and streams like any other code.
#ifndef KORVEL_TOOLS_PRINTD_SIGNALS_H
#define KORVEL_TOOLS_PRINTD_SIGNALS_H

#include <atomic>
#include <functional>
#include <initializer_list>
#include <thread>

#include <signal.h>

namespace printd {

class SignalWatcher {
 public:
  // Blocks `signals` in the calling thread. Make the watcher before any
  // other thread starts, so that every thread inherits the mask.
  explicit SignalWatcher(std::initializer_list<int> signals);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Runs `onSignal` on the watcher's thread for each signal that arrives,
  // until it returns false (or the watcher is destroyed).
  void Start(std::function<bool(int signal)> onSignal);

 private:
  sigset_t set_;
  int wakeSignal_ = 0;   // one of the watched signals, to wake the thread at the end
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_SIGNALS_H
