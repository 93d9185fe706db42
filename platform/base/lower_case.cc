/*
 * Lower-cases single code points by binary search in the sorted pair table, and UTF-8 text by
 * decoding, mapping and re-encoding each code point.
 */
#include "platform/base/lower_case.h"

#include <algorithm>

#include "platform/base/lower_case_table.h"
#include "platform/base/utf8.h"

namespace platform {

char32_t SimpleLowerCase(char32_t rune) {
  const auto pairs = LowerCasePairs();
  const auto it = std::ranges::lower_bound(pairs, rune, {}, &LowerCasePair::upper);
  // lower_bound gives the first entry not below `rune`, so '[' lands on a larger one and must be
  // compared.
  return it != pairs.end() && it->upper == rune ? it->lower : rune;
}

std::string ToLowerUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 1;
    const long rune = DecodeRune(text, i, size);
    AppendRune(out, rune < 0 ? kReplacementChar : SimpleLowerCase(static_cast<char32_t>(rune)));
    i += size;
  }
  return out;
}

}  // namespace platform
