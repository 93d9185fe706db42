#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

// Base64 decoders for the two forms the system meets: certificate data in the
// standard alphabet with padding, and JWT parts in the URL alphabet without it.
// Both skip line breaks ("\r", "\n") anywhere, accept non-zero bits left over in
// the last group (as Go's decoders do; a strict decoder would reject "Zh=="),
// and fail with "illegal base64 data at input byte N", N being an offset in the
// text as given, line breaks included.
namespace platform::encoding {

// RFC 4648 alphabet with "+" and "/"; the text must be padded with "=" to a
// multiple of four symbols.
platform::Result<std::string> DecodeStdBase64(std::string_view text);

// RFC 4648 section 5 alphabet with "-" and "_"; no padding, so "=" is an error.
platform::Result<std::string> DecodeRawURLBase64(std::string_view text);

// The standard alphabet with padding (HTTP Basic credentials).
std::string EncodeStdBase64(std::string_view data);

}  // namespace platform::encoding
