#include "socket/watch.h"

#include "socket/report.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace vemra::proglibs::conduit::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The wake-up descriptor's event; a socket's carries its number, never this.
constexpr std::uint64_t kWakeEvent = ~std::uint64_t{0};
// Once no connection is watched, and after a connection is lost, waiting
// threads end after this long (unless the idle time is shorter): a process
// that connects again at once finds its thread still there.
constexpr std::chrono::milliseconds kShortWait{250};
constexpr std::chrono::seconds kLongestWait{1};
// Event sets of a process, at most (one for every two processors).
constexpr unsigned kMostWatches = 16;

// How long a waiting thread beyond the first of its event set stays.
std::atomic<long long> idleMs{30000};

std::uint32_t SlotOf(std::uint64_t id) { return static_cast<std::uint32_t>(id); }
std::uint32_t GenerationOf(std::uint64_t id) { return static_cast<std::uint32_t>(id >> 32); }

std::uint32_t SocketEvents(bool armed) {
  // Disarmed: no events asked for (the kernel still reports a hang-up, once).
  return armed ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : EPOLLONESHOT;
}

}  // namespace

SharedWatch* SharedWatch::Pick(std::string& error) {
  // A few event sets, each with its own threads: every return from a wait
  // takes the event set's lock in the kernel, and busy connections that
  // all shared one would queue there. Made once, never destroyed; their
  // descriptors are all made with the first connection, so that what the
  // process holds for them stays the same from then on.
  static const std::vector<SharedWatch*>* const watches = [] {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    auto* made = new std::vector<SharedWatch*>(std::clamp(processors / 2, 1u, kMostWatches));
    for (SharedWatch*& watch : *made) watch = new SharedWatch;
    return made;
  }();
  static std::atomic<unsigned> next{0};
  static std::atomic<bool> open{false};   // all made (a failed try is made again by the next connection)
  if (!open.load(std::memory_order_acquire)) {
    for (SharedWatch* watch : *watches) {
      MutexLock lock(watch->mutex_);
      if (!watch->Open(error)) return nullptr;
    }
    open.store(true, std::memory_order_release);
  }
  return (*watches)[next.fetch_add(1, std::memory_order_relaxed) % watches->size()];
}

bool SharedWatch::Open(std::string& error) {
  if (events_ >= 0) return true;
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    return false;
  }
  UniqueFd events(epoll_create1(EPOLL_CLOEXEC));
  if (!events) {
    error = std::string("cannot make an event set: ") + std::strerror(errno);
    return false;
  }
  epoll_event wakeEvent{};
  // One-shot as well: the thread that takes a wake-up re-arms it, so that
  // each wake-up goes to one thread and the next ready connection to another.
  wakeEvent.events = EPOLLIN | EPOLLONESHOT;
  wakeEvent.data.u64 = kWakeEvent;
  if (epoll_ctl(events.Get(), EPOLL_CTL_ADD, wake.Get(), &wakeEvent) != 0) {
    error = std::string("cannot make an event set: ") + std::strerror(errno);
    return false;
  }
  events_ = events.Release();
  wake_ = wake.Release();
  eventsFd_.store(events_, std::memory_order_release);
  wakeFd_.store(wake_, std::memory_order_release);
  return true;
}

std::uint64_t SharedWatch::Add(int socket, std::string& error) {
  // Its descriptors are made (Pick).
  std::uint64_t id = 0;
  {
    ShortGuard lock(table_);
    std::uint32_t slot = 0;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    slots_[slot].used = true;
    id = (std::uint64_t{slots_[slot].generation} << 32) | slot;
  }
  epoll_event event{};
  event.events = SocketEvents(false);
  event.data.u64 = id;
  if (epoll_ctl(eventsFd_.load(std::memory_order_acquire), EPOLL_CTL_ADD, socket, &event) != 0) {
    error = std::string("cannot watch the socket: ") + std::strerror(errno);
    ShortGuard lock(table_);
    Slot& slot = slots_[SlotOf(id)];
    slot.used = false;
    ++slot.generation;
    free_.push_back(SlotOf(id));
    return 0;
  }
  {
    MutexLock lock(mutex_);
    ++registered_;
  }
  KeepOneWaiting();
  return id;
}

void SharedWatch::Bind(std::uint64_t id, std::weak_ptr<Watched> target) {
  ShortGuard lock(table_);
  Slot& slot = slots_[SlotOf(id)];
  if (slot.used && slot.generation == GenerationOf(id)) slot.target = std::move(target);
}

void SharedWatch::Remove(std::uint64_t id, int socket) {
  epoll_ctl(eventsFd_.load(std::memory_order_acquire), EPOLL_CTL_DEL, socket, nullptr);
  std::weak_ptr<Watched> gone;   // let go of after the lock
  {
    ShortGuard lock(table_);
    Slot& slot = slots_[SlotOf(id)];
    gone = std::move(slot.target);
    slot.target.reset();
    slot.used = false;
    ++slot.generation;   // an event still on its way finds nothing
    free_.push_back(SlotOf(id));
  }
  unsigned waiting = 0;
  {
    MutexLock lock(mutex_);
    if (--registered_ == 0) waiting = waiting_;
  }
  // The last connection is gone: the waiting threads look again and, with
  // no connection come meanwhile, end after a short while.
  for (unsigned i = 0; i < waiting; ++i) Post({});
}

void SharedWatch::Arm(std::uint64_t id, int socket, bool armed) {
  epoll_event event{};
  event.events = SocketEvents(armed);
  event.data.u64 = id;
  epoll_ctl(eventsFd_.load(std::memory_order_acquire), EPOLL_CTL_MOD, socket, &event);
}

void SharedWatch::Post(std::weak_ptr<Watched> target) {
  bool first = false;
  {
    ShortGuard lock(readyLock_);
    first = ready_.empty();
    ready_.push_back(std::move(target));
  }
  // The descriptor is written only when the list was empty, and reset only
  // by a thread that finds it empty, so a list with entries always has a
  // wake-up written or on its way.
  if (first) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_.load(std::memory_order_acquire), &one, sizeof one);
  }
}

std::weak_ptr<Watched> SharedWatch::TakeReady() {
  std::weak_ptr<Watched> target;
  {
    ShortGuard lock(readyLock_);
    if (!ready_.empty()) {
      target = std::move(ready_.front());
      ready_.pop_front();
    }
    if (ready_.empty()) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wakeFd_.load(std::memory_order_relaxed), &count, sizeof count);
    }
  }
  // Re-armed after the list was looked at: were entries left, the next
  // waiting thread is woken for them at once.
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN | EPOLLONESHOT;
  wakeEvent.data.u64 = kWakeEvent;
  epoll_ctl(eventsFd_.load(std::memory_order_relaxed), EPOLL_CTL_MOD, wakeFd_.load(std::memory_order_relaxed),
            &wakeEvent);
  return target;
}

std::weak_ptr<Watched> SharedWatch::Find(std::uint64_t id) {
  ShortGuard lock(table_);
  const std::uint32_t index = SlotOf(id);
  if (index >= slots_.size()) return {};
  const Slot& slot = slots_[index];
  if (!slot.used || slot.generation != GenerationOf(id)) return {};
  return slot.target;
}

void SharedWatch::SetIdleTimeout(std::chrono::milliseconds timeout) {
  idleMs.store(std::max<long long>(1, timeout.count()), std::memory_order_relaxed);
}

void SharedWatch::KeepOneWaiting() {
  {
    MutexLock lock(mutex_);
    if (waiting_ + starting_ > 0 || registered_ == 0) return;
    ++starting_;
    ++threads_;
  }
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& error) {
    {
      MutexLock lock(mutex_);
      --starting_;
      --threads_;
    }
    ReportPeerFault("the runtime", std::string("cannot start a thread to watch its connections: ") + error.what());
  }
}

void SharedWatch::Run() {
  const int events = eventsFd_.load(std::memory_order_acquire);
  auto idleSince = Clock::now();
  bool started = true;
  // Back from a connection that is lost: the thread waits only a short
  // while before it ends, so that the threads a connection needed are not
  // kept for others, while a server whose clients come and go still finds
  // one waiting for each.
  bool spare = false;
  for (;;) {
    Clock::duration left{};
    {
      MutexLock lock(mutex_);
      if (std::exchange(started, false)) --starting_;   // one count to the other, in one hold
      ++waiting_;
      left = std::max<Clock::duration>(Clock::duration::zero(), WaitFor(spare) - (Clock::now() - idleSince));
      // The kernel wakes the thread that waited last first, so a wake-up
      // meant for every waiting thread (the last connection went) may miss
      // the oldest: no wait is longer than a second.
      left = std::min<Clock::duration>(left, kLongestWait);
    }
    // No lock of the watch is held while the thread waits or serves.
    epoll_event event{};
    const int got =
        epoll_wait(events, &event, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    std::shared_ptr<Watched> served;
    bool socket = false;
    bool looked = false;   // woken for nothing but to look again
    if (got == 1) {
      if (event.data.u64 == kWakeEvent) {
        const std::weak_ptr<Watched> target = TakeReady();
        served = target.lock();
        looked = !served;
      } else {
        served = Find(event.data.u64).lock();
        socket = true;
      }
    }
    bool startOne = false;
    {
      MutexLock lock(mutex_);
      --waiting_;
      if (!served) {
        const bool timedOut = got == 0 || looked || (got < 0 && errno != EINTR);
        // Beyond the one that waits for every connection, or with no
        // connection left: the thread ends once it has waited its time.
        const bool others = waiting_ + starting_ > 0;
        if (timedOut && Clock::now() - idleSince >= WaitFor(spare)) {
          if (others || registered_ == 0) {
            --threads_;
            return;
          }
          // The one that stays for its event set's connections waits anew.
          idleSince = Clock::now();
          spare = false;
        }
        continue;
      }
      startOne = waiting_ + starting_ == 0 && registered_ > 0;
    }
    // Another thread waits before this one serves: a request it serves for
    // long holds up no other connection.
    if (startOne) KeepOneWaiting();
    const bool needed = served->Woken(socket);
    served.reset();
    idleSince = Clock::now();
    spare = !needed;
  }
}

std::chrono::steady_clock::duration SharedWatch::WaitFor(bool spare) const {
  const auto idle = std::chrono::milliseconds(idleMs.load(std::memory_order_relaxed));
  return spare || registered_ == 0 ? std::min(idle, kShortWait) : idle;
}

// ---------------------------------------------------------------------------

std::unique_ptr<KernelWatch> KernelWatch::Make(int socket, std::string& error) {
  SharedWatch* const watch = SharedWatch::Pick(error);
  if (watch == nullptr) return nullptr;
  const std::uint64_t id = watch->Add(socket, error);
  if (id == 0) return nullptr;
  return std::make_unique<KernelWatch>(*watch, socket, id);
}

KernelWatch::~KernelWatch() { watch_.Remove(id_, socket_); }

void KernelWatch::Bind(std::weak_ptr<Watched> target) {
  target_ = target;
  watch_.Bind(id_, std::move(target));
  {
    ShortGuard lock(applying_);
    bound_ = true;
  }
  Apply();
}

void KernelWatch::Decide(bool armed, std::uint64_t decision) {
  decided_.store(decision * 2 + (armed ? 1 : 0), std::memory_order_release);
}

void KernelWatch::Apply() {
  // Serialises the changes, so that the kernel ends with the newest one; a
  // thread that finds its decision applied by another has nothing to do.
  ShortGuard lock(applying_);
  if (!bound_) return;
  const std::uint64_t decided = decided_.load(std::memory_order_acquire);
  if (decided == applied_) return;
  watch_.Arm(id_, socket_, (decided & 1) != 0);
  applied_ = decided;
}

void KernelWatch::WakeIdle() { watch_.Post(target_); }

}  // namespace vemra::proglibs::conduit::detail
