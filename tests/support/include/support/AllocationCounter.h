// Counts heap allocations made by any thread while a counter is armed, to show that processing
// never touches the heap. A suite links the zhp_test_allocation_counter target to use it.
//
//   testsupport::AllocationCounter counter;   // armed from here
//   processor->ops->process(...);
//   EXPECT_EQ(counter.stop(), 0u);          // allocations seen while armed
//
// Plain builds interpose malloc/calloc/realloc/aligned allocations (operator new goes through
// malloc); sanitizer builds use the sanitizer's allocation hooks instead.
#pragma once

#include <cstddef>

namespace testsupport {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Disarms the counter and returns the number of allocations seen while it was armed.
  std::size_t stop();

 private:
  bool m_armed;
  std::size_t m_start;
  std::size_t m_seen;
};

// Counts only the allocations of the thread that creates it, while other threads may allocate
// freely (an audio thread beside control threads). Create, stop and destroy it on that thread.
class ThreadAllocationCounter {
 public:
  ThreadAllocationCounter();
  ~ThreadAllocationCounter();
  ThreadAllocationCounter(const ThreadAllocationCounter&) = delete;
  ThreadAllocationCounter& operator=(const ThreadAllocationCounter&) = delete;

  // Disarms the counter and returns the number of this thread's allocations while it was armed.
  std::size_t stop();

 private:
  bool m_armed;
  std::size_t m_start;
  std::size_t m_seen;
};

// Allocations made by f(); f must not throw.
template <typename F>
std::size_t countAllocations(F&& f) {
  AllocationCounter counter;
  f();
  return counter.stop();
}

}  // namespace testsupport
