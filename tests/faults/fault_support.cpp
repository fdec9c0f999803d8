/*
 * Turns a hang or a leak in the fault tests into a bounded failure: conditions are polled, and
 * threads are awaited, up to a timeout. The address set by a scope is shared by the whole process,
 * so the scope must open before the server that is offered at it. The live counts are sums meant
 * for polling.
 */
#include "fault_support.h"

#include <vemra/proglibs/conduit/settings.h>

#include <cstdio>
#include <cstdlib>

namespace hardening {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The clock is read after a failed try, so even a zero timeout tests the condition once.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

AddressScope::AddressScope(const std::string& address) {
  vemra::proglibs::conduit::SetAddress("KORVEL", address);
}

AddressScope::~AddressScope() { vemra::proglibs::conduit::SetAddress("KORVEL", ""); }

ServerScope::ServerScope() { EchoDevice::Offer(std::make_shared<EchoDevice>()); }

ServerScope::~ServerScope() { EchoDevice::Withdraw(); }

Workers::~Workers() {
  if (!JoinWithin(60s)) {
    std::fprintf(stderr, "a worker thread did not end: a call is stuck\n");
    std::abort();
  }
}

void Workers::Run(std::function<void()> body) {
  threads_.emplace_back([this, body = std::move(body)] {
    body();
    const std::lock_guard<std::mutex> hold(mutex_);
    ++finished_;
    ended_.notify_all();
  });
}

bool Workers::JoinWithin(std::chrono::milliseconds timeout) {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // Joining starts once every body has finished, so the joins below can't block on a stuck call.
    if (!ended_.wait_for(hold, timeout, [&] { return finished_ == static_cast<int>(threads_.size()); })) return false;
  }
  for (std::thread& thread : threads_) {
    // Threads joined by an earlier call are skipped, which lets the destructor call this again.
    if (thread.joinable()) thread.join();
  }
  return true;
}

long LiveClientObjects() {
  return Client().clients.Live() + Client().suspendClients.Live() + Client().monitors.Live();
}

long LiveServerObjects() { return Server().printers.Live() + Server().sets.Live() + Server().sheets.Live(); }

}  // namespace hardening
