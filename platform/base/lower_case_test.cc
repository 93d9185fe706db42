/*
 * Tests the lower-case mapping at three levels: single code points, the order of the table that
 * the binary search relies on, and whole UTF-8 strings.
 */
#include "platform/base/lower_case.h"

#include <gtest/gtest.h>

#include "platform/base/lower_case_table.h"

namespace platform {
namespace {

TEST(SimpleLowerCaseTest, MapsByTheUnicodeSimpleMapping) {
  // '@' and '[' stand on either side of A to Z and catch a search that accepts a neighbouring
  // entry. U+1E922 lies past the last entry, where the search returns the end.
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'},       {U'Z', U'z'},         {U'a', U'a'},
      {U'@', U'@'},       {U'[', U'['},         {0x00C4, 0x00E4},  // Ä
      {0x00DF, 0x00DF},                                            // ß has no upper form
      {0x0130, U'i'},                                              // İ: simple, not full
      {0x03A9, 0x03C9},                                            // Ω
      {0x2126, 0x03C9},                                            // OHM SIGN
      {0x212A, U'k'},                                              // KELVIN SIGN
      {0x0400, 0x0450},   {0x10400, 0x10428},                      // beyond the BMP
      {0x1E921, 0x1E943},                                          // the last entry
      {0x1E922, 0x1E922}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& [upper, lower] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(upper));
    EXPECT_EQ(SimpleLowerCase(upper), lower);
  }
}

TEST(SimpleLowerCaseTest, TableIsSortedAndMapsEveryEntryElsewhere) {
  const auto pairs = LowerCasePairs();
  // Without a minimum size, an empty table would pass the loop below.
  ASSERT_GT(pairs.size(), 1000u);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(static_cast<unsigned>(pairs[i].upper));
    if (i > 0) {
      // Strictly ascending order also rules out duplicates.
      EXPECT_LT(pairs[i - 1].upper, pairs[i].upper);
    }
    EXPECT_NE(pairs[i].upper, pairs[i].lower);
  }
}

TEST(ToLowerUTF8Test, KeepsWhatHasNoMappingAndReplacesBadBytes) {
  // The literals are split because a hex escape takes in every hex digit that follows, here the B
  // and C.
  EXPECT_EQ(ToLowerUTF8("\xC3\x84"
                        "BC-\xCE\xA9"),
            "\xC3\xA4"
            "bc-\xCF\x89");
  EXPECT_EQ(ToLowerUTF8("a\tB 1"), "a\tb 1");
  // Each bad byte grows to the three bytes of U+FFFD, so 4 bytes become 8.
  EXPECT_EQ(ToLowerUTF8("X\xFFY\xC3"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerUTF8(""), "");
}

}  // namespace
}  // namespace platform
