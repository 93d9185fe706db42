// Counts what refusing a hostile document allocates. A peer controls the body
// it sends, up to the transport's 16 MiB bound; 16 MiB of "[" must be refused
// without building anything for its levels.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/parse.h"
#include "tests/support/alloc_count.h"

namespace platform::json {
namespace {

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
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
    const test_support::Allocations used = test_support::CountAllocations([&] {
      auto doc = ParseFirst(c.text);
      refused = !doc.has_value();
      if (refused) kind = doc.error().Kind();
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(kind, ErrorKind::kTooLarge);
    // The message is all a refusal may build; one allocation per level of
    // the 16 Mi levels would be millions.
    EXPECT_LE(used.count, 4) << "bytes: " << used.bytes;
    EXPECT_LE(used.bytes, 4096u) << "allocations: " << used.count;
  }
}

}  // namespace
}  // namespace platform::json
