#pragma once

#include <string_view>

namespace platform::net {

// The transport's notices (HTTP/2 settings) go through these two, so that they
// follow the process's leveled logger on standard error.
void LogInfo(std::string_view message, const char* file, int line);
void LogWarning(std::string_view message, const char* file, int line);

}  // namespace platform::net
