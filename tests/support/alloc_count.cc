/*
 * Replaces the global allocation operators with versions built on malloc and free, and tallies
 * calls and requested bytes between a start and a stop on the same thread.
 */
#include "tests/support/alloc_count.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that a test runner's other threads do not add to a count.
thread_local bool g_counting = false;
thread_local test_support::Allocations g_counted;

void* CountedAlloc(std::size_t size) {
  if (g_counting) {
    ++g_counted.count;
    g_counted.bytes += size;
  }
  // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request asks
  // for one byte; the tally above still adds 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace test_support {

void StartCountingAllocations() {
  g_counted = {};
  g_counting = true;
}

Allocations StopCountingAllocations() {
  g_counting = false;
  return g_counted;
}

}  // namespace test_support
