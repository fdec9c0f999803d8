// Locking that the compiler checks.
//
// Clang's thread-safety analysis (-Wthread-safety) reads these attributes:
// a lock type is a capability, a member names the lock that guards it, a
// function names the locks it needs or must not hold, and scoped guards
// say what they take and give back. Every other compiler sees nothing.
//
// The standard library's mutexes carry no such attributes, so the runtime
// locks through Mutex (below) and ShortLock (short_lock.h), and through the
// scoped guards here, never through std::lock_guard on them.
//
// Internal to the runtime.
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_THREAD_ANNOTATIONS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_THREAD_ANNOTATIONS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CONDUIT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define CONDUIT_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) CONDUIT_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY CONDUIT_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) CONDUIT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) CONDUIT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CONDUIT_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CONDUIT_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CONDUIT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CONDUIT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CONDUIT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CONDUIT_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CONDUIT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CONDUIT_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) CONDUIT_THREAD_ATTRIBUTE(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; each use
// says why it is right.
#define NO_THREAD_SAFETY_ANALYSIS CONDUIT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vemra::proglibs::conduit::detail {

// std::mutex as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // For CondVar only.
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds any lockable capability for a scope.
template <class Lockable>
class SCOPED_CAPABILITY Guard {
 public:
  explicit Guard(Lockable& lockable) ACQUIRE(lockable) : lockable_(lockable) { lockable_.lock(); }
  ~Guard() RELEASE() { lockable_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Lockable& lockable_;
};

using MutexLock = Guard<Mutex>;

// A condition variable for Mutex (and ShortLock, short_lock.h). The caller
// holds the lock, as the analysis checks; the wait releases and retakes it.
class CondVar {
 public:
  template <class Lockable, class Predicate>
  void Wait(Lockable& mutex, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.Native(), std::adopt_lock);
    condition_.wait(lock, done);
    lock.release();
  }
  // False when `deadline` passed with `done` still false.
  template <class Lockable, class Predicate>
  bool WaitUntil(Lockable& mutex, std::chrono::steady_clock::time_point deadline, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.Native(), std::adopt_lock);
    const bool met = condition_.wait_until(lock, deadline, done);
    lock.release();
    return met;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_THREAD_ANNOTATIONS_H
