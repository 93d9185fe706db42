#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::oauth2 {

// application/x-www-form-urlencoded bodies, one value per name. Names come out
// sorted, which keeps request bodies stable for servers and tests alike.
using Form = std::map<std::string, std::string>;

std::string EncodeForm(const Form& form);

// Reads "a=1&b=2"; a name given twice keeps its first value.
Result<Form> DecodeForm(std::string_view body);

}  // namespace platform::oauth2
