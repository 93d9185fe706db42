#pragma once

// Helpers shared by the provider's tests and benchmarks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/openstack/kubectl_veltra_plugin.h"

namespace openstack::testing {

inline std::string Base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < n + 1; ++k) out += alphabet[(bits >> (18 - 6 * k)) & 63];
    if (pad) out.append(3 - n, '=');
  }
  return out;
}

// Base64 in the URL alphabet without padding, as JWT parts are written.
inline std::string RawURLBase64(std::string_view bytes) {
  return Base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Base64 in the standard alphabet with padding, as kubeconfig CA data is.
inline std::string StdBase64(std::string_view bytes) {
  return Base64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// An unsigned JWT whose claims are the given JSON text.
inline std::string JWT(std::string_view claims_json) {
  return RawURLBase64(R"({"alg":"none"})") + "." + RawURLBase64(claims_json) + ".c2ln";
}

// An unsigned JWT that expires at `exp` (Unix seconds).
inline std::string JWTExpiringAt(std::int64_t exp) {
  return JWT(R"({"iss":"https://issuer","sub":"alice","exp":)" + std::to_string(exp) + "}");
}

// Sends nothing: answers every request with 200 and counts the calls.
class NoopTransport : public platform::net::RoundTripper {
 public:
  platform::Result<platform::net::Response> RoundTrip(const platform::net::Request&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    platform::net::Response response;
    response.status_code = 200;
    response.status = "200 OK";
    return response;
  }
  std::atomic<long> calls{0};
};

}  // namespace openstack::testing
