#pragma once

// Counts heap allocations: every call of the global operator new (all forms)
// on the calling thread while a function runs. Link alloc_count.cc into the
// program, once: it replaces the global operator new and delete.

#include <cstddef>
#include <utility>

namespace test_support {

struct Allocations {
  long count = 0;
  std::size_t bytes = 0;
};

void StartCountingAllocations();
Allocations StopCountingAllocations();

template <class F>
Allocations CountAllocations(F&& f) {
  StartCountingAllocations();
  std::forward<F>(f)();
  return StopCountingAllocations();
}

}  // namespace test_support
