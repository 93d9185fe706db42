#pragma once

// Every message of this module is built here. None of them quotes the input:
// a document may hold a password or a token. A syntax error names the byte
// offset at which reading stopped; a value of the wrong type names the path of
// its field ("token.user.name", "items[2].metadata"; "" is the top level).

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/document.h"

namespace platform::json {

// Malformed text: kInvalidInput.
Error SyntaxError(std::size_t offset, std::string_view what);
// Nesting beyond the bound, or a text too long to index: kTooLarge.
Error TooDeep(std::size_t offset, std::size_t max_depth);
Error TooLong(std::size_t size);
// A value of the wrong JSON type for its field: kInvalidInput.
Error TypeMismatch(Kind found, std::string_view path, std::string_view want);
// A string where a number's text is read that holds no number: kInvalidInput.
Error NotANumber(std::string_view path);

}  // namespace platform::json
