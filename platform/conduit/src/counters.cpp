#include "counters.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <array>
#include <atomic>

namespace vemra::proglibs::conduit {
namespace detail {
namespace {

constexpr std::size_t kReasons = static_cast<std::size_t>(Refusal::kCount);

// Lives for the whole process: listeners count into it until the end.
std::array<std::atomic<std::uint64_t>, kReasons>& Counts() {
  static auto* counts = new std::array<std::atomic<std::uint64_t>, kReasons>{};
  return *counts;
}

const char* const kNames[kReasons] = {"no-descriptors",     "no-credentials",  "user-not-allowed",
                                      "unencrypted-outsider", "tls-settings",  "connections-per-peer",
                                      "handshake-timeout",  "handshake-crowded", "tls-handshake",
                                      "handshake"};

}  // namespace

void CountRefusal(Refusal reason) noexcept {
  const auto index = static_cast<std::size_t>(reason);
  if (index < kReasons) Counts()[index].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

std::vector<std::pair<std::string, std::uint64_t>> RefusalCounts() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < detail::kReasons; ++i) {
    out.emplace_back(detail::kNames[i], detail::Counts()[i].load(std::memory_order_relaxed));
  }
  return out;
}

}  // namespace vemra::proglibs::conduit
