#pragma once

#include <string_view>

namespace kubectl_plugins {

// Values fixed when the executable is built (see VELTRA_* in the top CMakeLists).
extern const std::string_view kClusterName;
extern const std::string_view kAPIServer;
extern const std::string_view kKeystoneURL;

}  // namespace kubectl_plugins
