#pragma once

// Reading JSON text into a Document. Errors carry a kind: kInvalidInput for
// malformed text, kTooLarge for nesting deeper than kMaxDepth. The nesting is
// checked by a scan of the text before anything is built, so a document of
// millions of "[" is refused at the cost of reading it once.

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/document.h"

namespace platform::json {

inline constexpr std::size_t kMaxDepth = 10'000;

// The whole text must be one JSON value, with only whitespace around it.
Result<Document> Parse(std::string_view text);

// Reads the first JSON value of `text`; whatever follows it is not looked at.
Result<Document> ParseFirst(std::string_view text);

}  // namespace platform::json
