#include "socket/watch.h"

#include <vemra/proglibs/conduit/errors.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vemra::proglibs::conduit::detail {
namespace {

constexpr std::uint64_t kSocketEvent = 1;
constexpr std::uint64_t kWakeEvent = 2;

}  // namespace

std::unique_ptr<KernelWatch> KernelWatch::Make(int socket, std::string& error) {
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd events(epoll_create1(EPOLL_CLOEXEC));
  if (!events) {
    error = std::string("cannot make an event set: ") + std::strerror(errno);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = kSocketEvent;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeEvent;
  if (epoll_ctl(events.Get(), EPOLL_CTL_ADD, socket, &event) != 0 ||
      epoll_ctl(events.Get(), EPOLL_CTL_ADD, wake.Get(), &wakeEvent) != 0) {
    error = std::string("cannot make an event set: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<KernelWatch>(socket, std::move(wake), std::move(events));
}

namespace {
}  // namespace

KernelWatch::KernelWatch(int socket, UniqueFd wake, UniqueFd events)
    : socket_(socket), wake_(std::move(wake)), events_(std::move(events)) {}

void KernelWatch::Decide(bool armed, std::uint64_t decision) {
  decided_.store(decision * 2 + (armed ? 1 : 0), std::memory_order_release);
}

void KernelWatch::Apply() {
  // Serialises the changes, so that the kernel ends with the newest one; a
  // thread that finds its decision applied by another has nothing to do.
  ShortGuard lock(applying_);
  const std::uint64_t decided = decided_.load(std::memory_order_acquire);
  if (decided == applied_) return;
  epoll_event event{};
  // Disarmed: no events, so the idle threads are not woken by the socket.
  event.events = (decided & 1) != 0 ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : EPOLLONESHOT;
  event.data.u64 = kSocketEvent;
  epoll_ctl(events_.Get(), EPOLL_CTL_MOD, socket_, &event);
  applied_ = decided;
}

void KernelWatch::WakeIdle() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
}

KernelWatch::Woken KernelWatch::Wait(std::chrono::milliseconds timeout) {
  epoll_event ready[2];
  const int got = epoll_wait(events_.Get(), ready, 2, static_cast<int>(timeout.count()));
  Woken woken;
  for (int i = 0; i < got; ++i) {
    if (ready[i].data.u64 == kSocketEvent) {
      woken.socket = true;
    } else {
      woken.wake = true;
      // The wake-up is taken before the state it announces is looked at,
      // so a later one is never lost.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = read(wake_.Get(), &count, sizeof count);
    }
  }
  return woken;
}

}  // namespace vemra::proglibs::conduit::detail
