#pragma once

// Helpers shared by the provider's tests and benchmarks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "platform/encoding/base64.h"

namespace openstack::testing {

// Base64 in the standard alphabet with padding, as kubeconfig CA data is.
inline std::string StdBase64(std::string_view bytes) {
  return platform::encoding::EncodeStdBase64(bytes);
}

// Base64 in the URL alphabet without padding, as JWT parts are written.
inline std::string RawURLBase64(std::string_view bytes) {
  std::string out = StdBase64(bytes);
  out.erase(out.find_last_not_of('=') + 1);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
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
class NoopTransport : public platform::nethttp::RoundTripper {
 public:
  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    platform::nethttp::Response response;
    response.status_code = 200;
    response.status = "200 OK";
    return response;
  }
  std::atomic<long> calls{0};
};

}  // namespace openstack::testing
