#pragma once

#include <string>
#include <string_view>

namespace platform {

// The Unicode simple lower-case mapping of one code point, from a table carried
// in the program: the result never depends on the machine's locale files.
// A code point without a mapping maps to itself.
char32_t SimpleLowerCase(char32_t rune);

// Lower-cases every code point of UTF-8 text by the simple mapping. Bytes that
// are not UTF-8 become U+FFFD.
std::string ToLowerUTF8(std::string_view text);

}  // namespace platform
