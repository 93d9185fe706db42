#pragma once

// Internal to platform/transport.

#include <cstddef>
#include <string>

#include "platform/base/error.h"

namespace platform::transport::internal {

// Undoes gzip; fails (kTooLarge) past `cap` bytes of output, or (kProtocol)
// on data that is not gzip.
Result<std::string> Gunzip(const std::string& in, std::size_t cap);

}  // namespace platform::transport::internal
