/*
 * Builds the module's messages. Three functions pair the text with an error kind: invalid input
 * for text that does not parse, not found for an unregistered kind. The fourth returns only a
 * string.
 */
#include "platform/apimachinery/errors.h"

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace platform::apimachinery {

Error TimeParseError(std::string_view text, std::string_view why) {
  return Error(ErrorKind::kInvalidInput,
               fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why));
}

Error GroupVersionError(std::string_view api_version) {
  return Error(ErrorKind::kInvalidInput,
               fmt::format("unexpected GroupVersion string: {}", api_version));
}

// Both parameters are string views, so swapping them would still compile and give a misleading
// message.
Error NoKindError(std::string_view kind, std::string_view api_version) {
  return Error(ErrorKind::kNotFound,
               fmt::format("no kind \"{}\" is registered for version \"{}\"", kind, api_version));
}

std::string DoubleRegistrationMessage(std::string_view gvk, std::string_view existing_type,
                                      std::string_view new_type) {
  return fmt::format("double registration of different types for {}: {} and {}", gvk, existing_type,
                     new_type);
}

}  // namespace platform::apimachinery
