/*
 * Converts between UTF-8 bytes and code points, six payload bits per continuation byte. DecodeRune
 * validates as it reads, while AppendRune encodes whatever it is given, surrogates included.
 */
#include "platform/base/utf8.h"

namespace platform {

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// The caller must keep i below s.size(), as s[i] is read unchecked.
long DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  size = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  long min = 0;
  long rune = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, min = 0x80, rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, min = 0x800, rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, min = 0x10000, rune = b0 & 0x07;
  } else {
    return -1;
  }
  // i + need is the index of the last byte: E2 82 alone needs index 2 but has size 2, so it fails.
  if (i + need >= s.size()) return -1;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(c)) return -1;
    rune = (rune << 6) | (c & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return -1;
  size = need + 1;
  return rune;
}

void AppendRune(std::string& out, char32_t rune) {
  const auto byte = [](char32_t v) { return static_cast<char>(v); };
  if (rune < 0x80) {
    out += byte(rune);
  } else if (rune < 0x800) {
    out += byte(0xC0 | (rune >> 6));
    out += byte(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += byte(0xE0 | (rune >> 12));
    out += byte(0x80 | ((rune >> 6) & 0x3F));
    out += byte(0x80 | (rune & 0x3F));
  } else {
    out += byte(0xF0 | (rune >> 18));
    out += byte(0x80 | ((rune >> 12) & 0x3F));
    out += byte(0x80 | ((rune >> 6) & 0x3F));
    out += byte(0x80 | (rune & 0x3F));
  }
}

}  // namespace platform
