#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A plain UTF-8 reading that the fuzz targets measure the writers against:
// each byte that does not start a valid, shortest-form sequence (surrogates
// and code points above U+10FFFF excluded) reads as U+FFFD on its own.
namespace fuzz {

// Length of the valid UTF-8 sequence at s[i], or 0.
inline size_t ValidSequence(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto in = [&](size_t k, uint8_t lo, uint8_t hi) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

inline std::string AsUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t size = ValidSequence(s, i);
    if (size == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += s.substr(i, size);
      i += size;
    }
  }
  return out;
}

}  // namespace fuzz
