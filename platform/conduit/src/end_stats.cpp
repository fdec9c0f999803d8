#include "end_stats.h"

#include <algorithm>

namespace vemra::proglibs::conduit::detail {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

std::uint64_t KeyOf(MethodKey key) {
  // +1 keeps 0 free for "no key yet"; module -1 (too short) maps to 0 + 1 in the high half.
  return ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.module + 1)) << 32) |
          static_cast<std::uint32_t>(key.method)) +
         1;
}

MethodKey KeyFrom(std::uint64_t stored) {
  const std::uint64_t key = stored - 1;
  MethodKey out;
  out.module = static_cast<int>(static_cast<std::uint32_t>(key >> 32)) - 1;
  out.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
  return out;
}

int BucketOf(std::uint64_t ns) {
  const int bits = 64 - __builtin_clzll(ns | 1);   // 1 ns: bucket 0 ([1, 2)), 2-3 ns: bucket 1, ...
  return std::min(bits - 1, MethodTable::kBuckets - 1);
}

// The value below which `fraction` of the histogram lies, interpolated in
// its bucket ([2^b, 2^(b+1)) nanoseconds).
std::chrono::nanoseconds Quantile(const std::uint64_t (&buckets)[MethodTable::kBuckets], std::uint64_t count,
                                  double fraction) {
  if (count == 0) return std::chrono::nanoseconds(0);
  const double wanted = fraction * static_cast<double>(count);
  double seen = 0;
  for (int b = 0; b < MethodTable::kBuckets; ++b) {
    if (buckets[b] == 0) continue;
    const double next = seen + static_cast<double>(buckets[b]);
    if (next >= wanted) {
      const double low = static_cast<double>(std::uint64_t{1} << b);
      const double within = (wanted - seen) / static_cast<double>(buckets[b]);
      return std::chrono::nanoseconds(static_cast<long long>(low + within * low));
    }
    seen = next;
  }
  return std::chrono::nanoseconds(static_cast<long long>(std::uint64_t{1} << (MethodTable::kBuckets - 1)));
}

}  // namespace

MethodKey PeekMethod(const unsigned char* request, std::size_t size) {
  MethodKey key;
  if (request == nullptr || size < 5) return key;
  key.module = request[4];
  // Up to four bytes after the module byte, little-endian; a shorter request
  // gives what it has (a component with one-byte method ids is named too).
  std::uint32_t raw = 0;
  for (std::size_t i = 0; i < 4 && 5 + i < size; ++i) raw |= static_cast<std::uint32_t>(request[5 + i]) << (8 * i);
  key.method = static_cast<std::int32_t>(raw);
  return key;
}

MethodTable::~MethodTable() {
  for (auto& slot : slots_) delete slot.load(std::memory_order_acquire);
}

MethodTable::Counter* MethodTable::Find(std::uint64_t key) {
  std::size_t index = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 58) % kSlots;
  for (int probe = 0; probe < kSlots; ++probe, index = (index + 1) % kSlots) {
    Counter* found = slots_[index].load(std::memory_order_acquire);
    if (found == nullptr) {
      auto made = new Counter;
      made->key = key;
      if (slots_[index].compare_exchange_strong(found, made, std::memory_order_acq_rel)) return made;
      delete made;   // another thread claimed the slot first; `found` is its counter
    }
    if (found->key == key) return found;
  }
  return &overflow_;
}

void MethodTable::Record(MethodKey key, std::chrono::nanoseconds took, bool failed) {
  Counter* counter = Find(KeyOf(key));
  const std::uint64_t ns = took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0;
  counter->calls.fetch_add(1, kRelaxed);
  if (failed) counter->errors.fetch_add(1, kRelaxed);
  counter->totalNs.fetch_add(ns, kRelaxed);
  counter->buckets[static_cast<std::size_t>(BucketOf(ns))].fetch_add(1, kRelaxed);
  std::uint64_t seen = counter->maxNs.load(kRelaxed);
  while (ns > seen && !counter->maxNs.compare_exchange_weak(seen, ns, kRelaxed)) {
  }
}

void MethodTable::AddTo(RawTable& into) const {
  const auto add = [&](const Counter& counter) {
    const std::uint64_t calls = counter.calls.load(kRelaxed);
    if (calls == 0) return;
    Raw& raw = into[counter.key];
    raw.calls += calls;
    raw.errors += counter.errors.load(kRelaxed);
    raw.totalNs += counter.totalNs.load(kRelaxed);
    raw.maxNs = std::max(raw.maxNs, counter.maxNs.load(kRelaxed));
    for (int b = 0; b < kBuckets; ++b) raw.buckets[b] += counter.buckets[static_cast<std::size_t>(b)].load(kRelaxed);
  };
  for (const auto& slot : slots_) {
    if (const Counter* counter = slot.load(std::memory_order_acquire)) add(*counter);
  }
  add(overflow_);
}

std::vector<MethodStats> MethodTable::StatsOf(const RawTable& table) {
  std::vector<MethodStats> out;
  for (const auto& [stored, raw] : table) {
    const MethodKey key = stored == 0 ? MethodKey{-1, -1} : KeyFrom(stored);
    MethodStats stats;
    stats.module = key.module;
    stats.method = key.method;
    stats.calls = raw.calls;
    stats.errors = raw.errors;
    stats.total = std::chrono::nanoseconds(static_cast<long long>(raw.totalNs));
    stats.max = std::chrono::nanoseconds(static_cast<long long>(raw.maxNs));
    stats.buckets.assign(std::begin(raw.buckets), std::end(raw.buckets));
    std::uint64_t count = 0;
    for (const std::uint64_t n : raw.buckets) count += n;
    stats.p50 = std::min(Quantile(raw.buckets, count, 0.50), stats.max);
    stats.p90 = std::min(Quantile(raw.buckets, count, 0.90), stats.max);
    stats.p99 = std::min(Quantile(raw.buckets, count, 0.99), stats.max);
    out.push_back(stats);
  }
  std::sort(out.begin(), out.end(), [](const MethodStats& a, const MethodStats& b) {
    return a.module != b.module ? a.module < b.module : a.method < b.method;
  });
  return out;
}

std::vector<MethodStats> MethodTable::Stats() const {
  RawTable table;
  AddTo(table);
  return StatsOf(table);
}

CallsInFlight::Listed::Listed(CallsInFlight& list, int objectId, MethodKey key, std::uint64_t chain)
    : list_(list), objectId_(objectId), key_(key), chain_(chain), started_(std::chrono::steady_clock::now()) {
  ShortGuard lock(list_.mutex_);
  previous_ = list_.last_;
  if (previous_ != nullptr) {
    previous_->next_ = this;
  } else {
    list_.first_ = this;
  }
  list_.last_ = this;
}

CallsInFlight::Listed::~Listed() {
  ShortGuard lock(list_.mutex_);
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    list_.first_ = next_;
  }
  if (next_ != nullptr) {
    next_->previous_ = previous_;
  } else {
    list_.last_ = previous_;
  }
}

std::vector<CallView> CallsInFlight::Views() const {
  std::vector<CallView> out;
  const auto now = std::chrono::steady_clock::now();
  ShortGuard lock(mutex_);
  for (const Listed* call = first_; call != nullptr; call = call->next_) {
    CallView view;
    view.objectId = call->objectId_;
    view.module = call->key_.module;
    view.method = call->key_.method;
    view.chain = call->chain_;
    view.age = std::chrono::duration_cast<std::chrono::microseconds>(now - call->started_);
    out.push_back(view);
  }
  return out;
}

}  // namespace vemra::proglibs::conduit::detail
