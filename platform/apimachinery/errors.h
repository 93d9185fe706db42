#pragma once

// Every message this module produces is built here.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::apimachinery {

Error TimeParseError(std::string_view text, std::string_view why);
Error GroupVersionError(std::string_view api_version);
Error NoKindError(std::string_view kind, std::string_view api_version);
// The line printed before a conflicting registration ends the process.
std::string DoubleRegistrationMessage(std::string_view gvk, std::string_view existing_type,
                                      std::string_view new_type);

}  // namespace platform::apimachinery
