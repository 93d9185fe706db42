// Fuzzes the provider's refresh with a hostile token endpoint: the provider
// holds a refresh token but no ID token, the issuer's discovery document is
// fixed, and the token endpoint's answer comes from the input:
//   byte 0: status (index into kStatuses); byte 1: Content-Type (index into
//   kContentTypes); the rest: the body.
// Properties: no crash, leak or undefined behaviour; a JSON answer refreshes
// exactly when a plain reading says it must, and then the answer's "id_token"
// string is returned, saved through the persister before
// it is used; a failed refresh saves nothing; a second token step after a
// success, which reads the new ID token's expiry, does not crash either.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/json_reference.h"
#include "pkg/openstack/kubectl_veltra_plugin.h"

namespace {

constexpr int kStatuses[] = {200, 200, 200, 201, 299, 204, 302, 400, 401, 500, 199, 300};
constexpr const char* kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/x-www-form-urlencoded",
    "text/plain; charset=utf-8",
    " Application/X-WWW-Form-URLEncoded ;q=1",
    "",
    "text/html",
};
constexpr std::string_view kDiscoveryURL = "https://issuer.test/.well-known/openid-configuration";
constexpr std::string_view kTokenURL = "https://issuer.test/protocol/openid-connect/token";

struct Answer {
  int status = 200;
  size_t content_type = 0;  // index into kContentTypes
  std::string body;

  bool IsForm() const { return content_type >= 2 && content_type <= 4; }
};

class FuzzedIssuer : public platform::nethttp::RoundTripper {
 public:
  explicit FuzzedIssuer(Answer answer) : answer_(std::move(answer)) {}

  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request& request) override {
    platform::nethttp::Response response;
    response.status_code = 200;
    response.status = "200 OK";
    if (request.url.String() == kDiscoveryURL) {
      response.body = R"({"issuer":"https://issuer.test","token_endpoint":")" +
                      std::string(kTokenURL) + R"("})";
      return response;
    }
    FUZZ_CHECK(request.url.String() == kTokenURL);
    FUZZ_CHECK(request.method == "POST");
    response.status_code = answer_.status;
    response.status = std::to_string(answer_.status) + " Fuzzed";
    const std::string content_type = kContentTypes[answer_.content_type];
    if (!content_type.empty()) response.header.Set("Content-Type", content_type);
    response.body = answer_.body;
    return response;
  }

 private:
  Answer answer_;
};

class RecordingPersister : public platform::auth::AuthProviderConfigPersister {
 public:
  platform::Status Persist(const openstack::ConfigMap& config) override {
    saved.push_back(config);
    return {};
  }
  std::vector<openstack::ConfigMap> saved;
};

Answer ReadAnswer(const uint8_t* data, size_t size) {
  Answer answer;
  answer.status = kStatuses[data[0] % std::size(kStatuses)];
  answer.content_type = data[1] % std::size(kContentTypes);
  answer.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  return answer;
}

// For a JSON answer, the ID token a plain reading finds, if the refresh must
// succeed: a 2xx status, an object whose access_token is a non-empty string,
// token_type and refresh_token strings or null when present, and an id_token
// string.
std::optional<std::string> ExpectedIdToken(const Answer& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  const auto doc = fuzz::ReadReference(answer.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* name : {"access_token", "token_type", "refresh_token"}) {
    const auto it = doc->find(name);
    if (it != doc->end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  const auto access = doc->find("access_token");
  if (access == doc->end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto id = doc->find("id_token");
  if (id == doc->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::chrono::system_clock::time_point Now() {
  return std::chrono::sys_seconds{std::chrono::seconds{1'765'850'000}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Answer answer = ReadAnswer(data, size);
  auto issuer = std::make_shared<FuzzedIssuer>(answer);
  auto persister = std::make_shared<RecordingPersister>();
  const openstack::ConfigMap config{{"idp-issuer-url", "https://issuer.test"},
                                    {"client-id", "kubectl"},
                                    {"refresh-token", "rt-1"}};
  auto provider = std::make_shared<openstack::openstackAuthProvider>(
      std::make_shared<platform::nethttp::Client>(issuer), Now, config, persister);

  const auto token = provider->idToken();
  if (!answer.IsForm()) {
    const auto expected = ExpectedIdToken(answer);
    FUZZ_CHECK(token.has_value() == expected.has_value());
    if (token) FUZZ_CHECK(*token == *expected);
  }
  if (!token) {
    FUZZ_CHECK(persister->saved.empty());
    FUZZ_CHECK(!token.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(persister->saved.size() == 1);
  const openstack::ConfigMap& saved = persister->saved.front();
  FUZZ_CHECK(saved.at("id-token") == *token);
  FUZZ_CHECK(!saved.at("refresh-token").empty());
  FUZZ_CHECK(saved.at("idp-issuer-url") == "https://issuer.test");

  // The next step reads the new token's expiry, and may refresh once more.
  const auto again = provider->idToken();
  if (again) FUZZ_CHECK(again->size() == token->size() || persister->saved.size() == 2);
  return 0;
}
