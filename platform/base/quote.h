#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes s in double quotes with backslash escapes, the way the "%q" verb of the
// system's messages shows a text: quotes, backslashes, control characters,
// invalid UTF-8 bytes and non-printing characters are escaped; printable text,
// including non-ASCII letters, stays as it is.
std::string Quote(std::string_view s);

// Text a peer sent (a reason phrase, an error body, a header value) as a
// message may show it on a terminal: C0 controls and DEL as \n, \t or \x1b,
// C1 controls as \u009b, and bytes that are not UTF-8 as \xff; everything
// else, printable UTF-8 included, stays as it is.
std::string EscapeControls(std::string_view s);

}  // namespace platform
