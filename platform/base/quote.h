#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes s in double quotes with backslash escapes, the way the "%q" verb of the
// system's messages shows a text: quotes, backslashes, control characters,
// invalid UTF-8 bytes and non-printing characters are escaped; printable text,
// including non-ASCII letters, stays as it is.
std::string Quote(std::string_view s);

}  // namespace platform
