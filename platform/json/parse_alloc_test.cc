// Counts what refusing a hostile document allocates. A peer controls the body
// it sends, up to the transport's 16 MiB bound; 16 MiB of "[" must be refused
// without building anything for its levels. What is counted: every call of
// the global operator new (all forms) on this thread while a parse runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/json/parse.h"

namespace {

thread_local bool g_counting = false;
thread_local long g_allocs = 0;
thread_local std::size_t g_bytes = 0;

void* CountedAlloc(std::size_t size) {
  if (g_counting) {
    ++g_allocs;
    g_bytes += size;
  }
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

namespace platform::json {
namespace {

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Counted {
  long allocs = 0;
  std::size_t bytes = 0;
};

template <class F>
Counted Count(F f) {
  g_allocs = 0;
  g_bytes = 0;
  g_counting = true;
  f();
  g_counting = false;
  return {g_allocs, g_bytes};
}

TEST(ParseAllocTest, SixteenMiBOfOpeningBracketsIsRefusedWithoutBuildingLevels) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string brackets(16u << 20, '[');
  const Case cases[] = {
      {"arrays", brackets},
      {"objects", Repeat("{\"a\":", (16u << 20) / 5)},
      {"after a string holding brackets", "[\"[[[[\"," + brackets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    ErrorKind kind = ErrorKind::kOther;
    const Counted used = Count([&] {
      auto doc = ParseFirst(c.text);
      refused = !doc.has_value();
      if (refused) kind = doc.error().Kind();
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(kind, ErrorKind::kTooLarge);
    // The message is all a refusal may build; one allocation per level of
    // the 16 Mi levels would be millions.
    EXPECT_LE(used.allocs, 4) << "bytes: " << used.bytes;
    EXPECT_LE(used.bytes, 4096u) << "allocations: " << used.allocs;
  }
}

}  // namespace
}  // namespace platform::json
