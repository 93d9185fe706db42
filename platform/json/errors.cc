/*
 * Builds the JSON module's errors, pairing an ErrorKind with a finished message. The functions
 * share no state; the two that concern a field pass its path through one helper, so that an empty
 * path still reads well.
 */
#include "platform/json/errors.h"

#include <fmt/format.h>

namespace platform::json {

namespace {

// The result may view the caller's text, so it is formatted at once and not kept.
std::string_view Where(std::string_view path) { return path.empty() ? "(top level)" : path; }

}  // namespace

Error SyntaxError(std::size_t offset, std::string_view what) {
  return Error(ErrorKind::kInvalidInput,
               fmt::format("json: invalid document at byte {}: {}", offset, what));
}

Error TooDeep(std::size_t offset, std::size_t max_depth) {
  return Error(ErrorKind::kTooLarge,
               fmt::format("json: invalid document at byte {}: nested deeper than {} levels",
                           offset, max_depth));
}

Error TooLong(std::size_t size) {
  return Error(ErrorKind::kTooLarge,
               fmt::format("json: invalid document: {} bytes is too long to read", size));
}

// A string at the top level where a number is wanted gives "json: cannot unmarshal string into
// field (top level) of type number".
Error TypeMismatch(Kind found, std::string_view path, std::string_view want) {
  return Error(ErrorKind::kInvalidInput,
               fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(found),
                           Where(path), want));
}

Error NotANumber(std::string_view path) {
  return Error(ErrorKind::kInvalidInput,
               fmt::format("json: invalid number literal in field {}", Where(path)));
}

}  // namespace platform::json
