// Fuzzes the reading of an OpenID Connect discovery document: the issuer's
// answer to "/.well-known/openid-configuration" comes from the input (byte 0
// picks the status, the rest is the body). The token URL that comes out must
// be exactly the document's "token_endpoint" string, as the reference reading
// (nlohmann-json, nesting bounded) finds it, provided it stays on https as the
// issuer is; anything else must fail without a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_reference.h"
#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "platform/nethttp/client.h"

namespace {

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 301, 404, 500, 0};
constexpr std::string_view kIssuer = "https://issuer.test/realms/ondaria/";

class OneAnswer : public platform::nethttp::RoundTripper {
 public:
  OneAnswer(int status, std::string_view body) : status_(status), body_(body) {}

  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request& request) override {
    FUZZ_CHECK(request.url.String() ==
               "https://issuer.test/realms/ondaria/.well-known/openid-configuration");
    platform::nethttp::Response response;
    response.status_code = status_;
    response.status = std::to_string(status_) + " Fuzzed";
    response.body = body_;
    return response;
  }

 private:
  int status_;
  std::string body_;
};

// The token endpoint a plain reading of the document finds, if any.
std::optional<std::string> Expected(int status, std::string_view body) {
  if (status != 200) return std::nullopt;
  const auto doc = fuzz::ReadReference(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("token_endpoint");
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  // The issuer is https: the grant never goes anywhere in clear.
  const auto endpoint = platform::nethttp::ParseURL(it->get_ref<const std::string&>());
  if (!endpoint || endpoint->scheme != "https") return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const platform::nethttp::Client issuer(std::make_shared<OneAnswer>(status, body));
  const auto endpoint = openstack::tokenEndpoint(issuer, std::string(kIssuer));
  const auto expected = Expected(status, body);
  FUZZ_CHECK(endpoint.has_value() == expected.has_value());
  if (endpoint) {
    FUZZ_CHECK(*endpoint == *expected);
  } else {
    FUZZ_CHECK(!endpoint.error().Text().empty());
  }
  return 0;
}
