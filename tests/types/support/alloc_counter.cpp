/*
 * Replaces the global operator new and delete so that allocations made through them bump one
 * process-wide counter. An AllocationScope remembers the counter at its start and reports the
 * difference, while the largest size is recorded only as long as some scope is open.
 */
#include "support/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<int> g_scopes{0};

void* Allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_scopes.load(std::memory_order_relaxed) > 0) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least size.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvel_test {

AllocationScope::AllocationScope() : start_(g_allocations.load()) {
  g_scopes.fetch_add(1);
  g_largest.store(0);
}

AllocationScope::~AllocationScope() { g_scopes.fetch_sub(1); }

long AllocationScope::count() const { return g_allocations.load() - start_; }

std::size_t AllocationScope::largest() const { return g_largest.load(); }

}  // namespace korvel_test
