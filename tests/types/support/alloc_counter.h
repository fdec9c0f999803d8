// Counts heap allocations made through the global operator new of this test
// program (the libraries' allocations included, since the replacement is
// process-wide).
#ifndef KORVEL_TESTS_TYPES_ALLOC_COUNTER_H
#define KORVEL_TESTS_TYPES_ALLOC_COUNTER_H

#include <cstddef>

namespace korvel_test {

// Counts what is allocated while it lives (on any thread).
class AllocationScope {
 public:
  AllocationScope();
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  long count() const;            // allocations since construction
  std::size_t largest() const;   // largest single allocation since construction, bytes

 private:
  long start_;
};

}  // namespace korvel_test

#endif  // KORVEL_TESTS_TYPES_ALLOC_COUNTER_H
