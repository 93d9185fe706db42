#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `size` to
// the number of bytes it used; returns -1 with size 1 for a byte that does not
// start a valid, shortest-form sequence (surrogates included).
long DecodeRune(std::string_view s, std::size_t i, std::size_t& size);

}  // namespace platform
