// ShortLock: a mutex for the short critical sections that many threads of a
// connection enter at once (its routing state, its write side, the table of
// blocked call chains).
//
// A thread that finds it held spins a little before it sleeps: putting a
// thread to sleep and waking it again costs several microseconds, far more
// than the sections this guards. Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SHORT_LOCK_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SHORT_LOCK_H

#include "thread_annotations.h"

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vemra::proglibs::conduit::detail {

// Tells the processor that this thread is waiting in a loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class CAPABILITY("mutex") ShortLock {
 public:
  void lock() ACQUIRE() {
    if (mutex_.try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
      CpuRelax();
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For CondVar only.
  std::mutex& Native() { return mutex_; }

 private:
  static constexpr int kSpins = 200;

  std::mutex mutex_;
};

using ShortGuard = Guard<ShortLock>;

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SHORT_LOCK_H
