#pragma once

#include <span>

namespace platform {

// One entry of the Unicode simple lower-case mapping.
struct LowerCasePair {
  char32_t upper;
  char32_t lower;
};

// Every code point that has a simple lower-case mapping, in ascending order of
// `upper`. Generated from the Unicode data (lower_case_table.cc).
std::span<const LowerCasePair> LowerCasePairs();

}  // namespace platform
