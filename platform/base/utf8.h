#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `size` to
// the number of bytes it used; returns -1 with size 1 for a byte that does not
// start a valid, shortest-form sequence (surrogates included).
long DecodeRune(std::string_view s, std::size_t i, std::size_t& size);

// What a byte that is not UTF-8 becomes in text we rewrite.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 form of a code point (at most U+10FFFF) to out.
void AppendRune(std::string& out, char32_t rune);

}  // namespace platform
