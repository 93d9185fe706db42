#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/nethttp/client.h"

namespace test_support {

// A request to `url`, which the caller knows to parse: one that does not stops
// the program at once. Header-only, so that benchmarks and fuzz targets can
// use it without the test libraries.
inline platform::nethttp::Request MakeRequest(std::string_view method, std::string_view url,
                                              std::optional<std::string> body = std::nullopt) {
  auto req = platform::nethttp::NewRequest(method, url);
  if (!req) {
    std::fprintf(stderr, "bad request URL in a test: %s\n", req.error().Text().c_str());
    std::abort();
  }
  req->body = std::move(body);
  return std::move(*req);
}

}  // namespace test_support
