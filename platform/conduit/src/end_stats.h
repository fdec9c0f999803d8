// What a connection end records about itself for the runtime's view
// (runtime_view.h): per (module, method) the requests it served, and the
// calls it made that wait for their replies.
//
// Internal to the runtime. Both are written on every request and call, so
// both are built to cost almost nothing there:
//   - MethodTable: a fixed table of counters found by hashing the key and
//     claimed with one compare-and-swap the first time a key is seen; every
//     later request adds with relaxed atomics, no lock. Readers see each
//     counter exact, and the counters of one method as of slightly
//     different moments, which a view can live with.
//   - CallsInFlight: an intrusive list of records that live on the callers'
//     stacks, under a lock that is taken only to link and unlink one (and by
//     a snapshot to copy them).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_END_STATS_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_END_STATS_H

#include "short_lock.h"
#include "thread_annotations.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace vemra::proglibs::conduit::detail {

// The (module, method) of a request that starts at its object id, read
// without consuming anything: module -1 when the request is too short for
// one; the method from the (up to) four bytes after the module byte.
struct MethodKey {
  int module = -1;
  std::int32_t method = 0;
};
MethodKey PeekMethod(const unsigned char* request, std::size_t size);

class MethodTable {
 public:
  // One power of two of nanoseconds per bucket: the last one takes
  // everything from 2^39 ns (about 9 minutes) up.
  static constexpr int kBuckets = 40;
  static constexpr int kSlots = 64;

  MethodTable() = default;
  ~MethodTable();
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // The counts of one key, copied out.
  struct Raw {
    std::uint64_t calls = 0, errors = 0, totalNs = 0, maxNs = 0;
    std::uint64_t buckets[kBuckets] = {};
  };
  using RawTable = std::map<std::uint64_t, Raw>;   // by stored key

  void Record(MethodKey key, std::chrono::nanoseconds took, bool failed);
  // Adds what is recorded here to `into`, e.g. for the figures of the whole
  // process.
  void AddTo(RawTable& into) const;
  std::vector<MethodStats> Stats() const;
  static std::vector<MethodStats> StatsOf(const RawTable& table);

  struct Counter {
    std::uint64_t key = 0;   // set once, before the counter is published
    std::atomic<std::uint64_t> calls{0}, errors{0}, totalNs{0}, maxNs{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  };

 private:
  Counter* Find(std::uint64_t key);
  Counter overflow_;   // keys past the table's size
  std::array<std::atomic<Counter*>, kSlots> slots_{};
};

class CallsInFlight {
 public:
  // Lists a call from construction to destruction; on the caller's stack.
  class Listed {
   public:
    Listed(CallsInFlight& list, int objectId, MethodKey key, std::uint64_t chain);
    ~Listed();
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

   private:
    friend class CallsInFlight;
    CallsInFlight& list_;
    const int objectId_;
    const MethodKey key_;
    const std::uint64_t chain_;
    const std::chrono::steady_clock::time_point started_;
    Listed* previous_ = nullptr;
    Listed* next_ = nullptr;
  };

  // Oldest first.
  std::vector<CallView> Views() const EXCLUDES(mutex_);

 private:
  mutable ShortLock mutex_;
  Listed* first_ GUARDED_BY(mutex_) = nullptr;
  Listed* last_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_END_STATS_H
