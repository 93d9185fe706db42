#pragma once

// Helpers shared by the provider's tests and benchmarks.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/openstack/kubectl_veltra_plugin.h"

namespace openstack::testing {

// Base64 in the URL alphabet without padding, as JWT parts are written.
inline std::string RawURLBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    for (int shift : {18, 12}) out += kAlphabet[(v >> shift) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
  }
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
