// The token step against an in-test issuer: discovery, the refresh grant, the
// rules for the refreshed map, and many threads sharing one provider.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "pkg/openstack/plugin_testing.h"
#include "pkg/openstack/refresh_testing.h"
#include "tests/support/test_issuer.h"

// The in-test servers come from Debian's cpp-httplib, built without
// ThreadSanitizer: what its worker threads share is synchronised in code TSan
// does not see. Our own code is not covered by this.
extern "C" const char* __tsan_default_suppressions() {
  // The ThreadSanitizer runtime looks this function up by its unmangled name, hence the C linkage.
  // Each line of the string is one suppression, and both are limited to the httplib library, so
  // races in our own code are still reported.
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}

namespace openstack {
namespace {

using test_support::TestIssuer;
using testing::JWTExpiringAt;
using testing::kNow;
using testing::ProviderFor;
using testing::RecordingPersister;
using testing::RecordingTransport;

// An hour past kNow is far beyond the ten-second margin, so a provider that has stored this token
// does not refresh again.
const std::string kNewIdToken = JWTExpiringAt(kNow + 3600);

// `members` is pasted in as raw JSON, so it must be empty or begin with a comma. For example
// `,"id_token":null` gives {"access_token":"at","token_type":"Bearer","id_token":null}.
std::string TokenAnswer(const std::string& members) {
  return R"({"access_token":"at","token_type":"Bearer")" + members + "}";
}

// The request carries no Authorization header of its own, so one seen by the recording transport
// was put there by the provider's wrapper.
platform::Result<platform::nethttp::Response> Send(platform::nethttp::RoundTripper& rt) {
  platform::nethttp::Request req;
  req.url = *platform::nethttp::ParseURL("https://k8s.test/api/v1/namespaces");
  return rt.RoundTrip(req);
}

TEST(TokenEndpointTest, DiscoveryFailures) {
  const std::string body80(80, 'x');
  // The length is 2 + 78 + 1 = 81 bytes: a quote, a newline, 78 times y and a final z. Cutting to
  // 80 drops just the z. The expected text still has all 78 y although the quote and newline each
  // grow to two characters, so the cut is made before escaping.
  const std::string body81 = "\"\n" + std::string(78, 'y') + "z";
  using enum platform::ErrorKind;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    platform::ErrorKind kind;
  };
  // Only status 200 counts as an answer; 201 is an error even with a valid body. A null document
  // is treated like an object without the field, whereas a field of the wrong type is a decoding
  // error of another kind. For the nesting case, 10'001 brackets put the first one too many at
  // byte 10000, counted from zero.
  const Case cases[] = {
      {"another 2xx", 201, "{}", R"(oidc: failed to query metadata endpoint 201 Created: "{}")",
       kProtocol},
      {"80 bytes show whole", 404, body80,
       "oidc: failed to query metadata endpoint 404 Not Found: \"" + body80 + "\"", kProtocol},
      {"81 bytes are cut", 500, body81,
       "oidc: failed to query metadata endpoint 500 Internal Server Error: \"\\\"\\n" +
           std::string(78, 'y') + "...\"",
       kProtocol},
      {"no token_endpoint", 200, R"({"issuer":"x"})",
       "oidc: discovery object doesn't contain a token_endpoint", kProtocol},
      {"empty token_endpoint", 200, R"({"token_endpoint":""})",
       "oidc: discovery object doesn't contain a token_endpoint", kProtocol},
      {"null document", 200, "null", "oidc: discovery object doesn't contain a token_endpoint",
       kProtocol},
      {"token_endpoint of another type", 200, R"({"token_endpoint":5})",
       "oidc: failed to decode provider discovery object: json: cannot unmarshal number into "
       "field token_endpoint of type string",
       kInvalidInput},
      {"nested too deep", 200, std::string(10'001, '['),
       "oidc: failed to decode provider discovery object: json: invalid document at byte 10000: "
       "nested deeper than 10000 levels",
       kTooLarge},
      {"not JSON", 200, "<html>",
       "oidc: failed to decode provider discovery object: json: invalid document at byte 0: "
       "syntax error",
       kInvalidInput},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestIssuer issuer;
    issuer.discovery = {tc.status, tc.body};
    // No persister is needed, because these cases fail in discovery, long before there are tokens
    // to save.
    auto provider = ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, nullptr);
    auto endpoint = tokenEndpoint(*provider->client, issuer.Url());
    ASSERT_FALSE(endpoint.has_value());
    // Compares only the start, so the reader may add detail after the expected text.
    EXPECT_TRUE(endpoint.error().Text().starts_with(tc.want)) << endpoint.error().Text();
    EXPECT_TRUE(endpoint.error().Is(tc.kind));
    // Through the token step the error comes back unchanged.
    auto token = provider->idToken();
    ASSERT_FALSE(token.has_value());
    // idToken() must pass the discovery error on as it is, without a "failed to refresh token"
    // prefix; that prefix belongs to errors of the grant itself. The token endpoint is not
    // contacted at all.
    EXPECT_EQ(token.error(), endpoint.error());
    EXPECT_EQ(issuer.token_count, 0);
  }
}

// The issuer's status line reaches the user's terminal: its control
// characters are escaped, as the body's are.
TEST(TokenEndpointTest, TheIssuersStatusIsShownWithItsControlsEscaped) {
  class Refusing : public platform::nethttp::RoundTripper {
   public:
    platform::Result<platform::nethttp::Response> RoundTrip(
        const platform::nethttp::Request&) override {
      platform::nethttp::Response response;
      response.status_code = 404;
      // Raw terminal sequences: the first clears the screen, the second sets the window title and
      // ends with the bell character 0x07. Printed unescaped, they would act on the user's
      // terminal.
      response.status = "404 \x1b[2J\x1b]0;owned\x07";
      response.body = "\x1b[31m";
      return response;
    }
  };
  const platform::nethttp::Client client(std::make_shared<Refusing>());
  auto endpoint = tokenEndpoint(client, "https://issuer.test");
  ASSERT_FALSE(endpoint.has_value());
  // In this raw string the backslashes are literal. The bell has a short escape, \a, while the
  // escape character is written as \x1b. The status stands without quotes and the body is quoted.
  EXPECT_EQ(endpoint.error().Text(),
            R"(oidc: failed to query metadata endpoint 404 \x1b[2J\x1b]0;owned\a: "\x1b[31m")");
}

// After an https issuer, a token endpoint that does not parse is refused as
// one in clear is; after an http issuer it is the user's choice and goes on.
TEST(TokenEndpointTest, AnHttpsIssuersEndpointMustParseAsHttps) {
  // Answers discovery from memory with the given endpoint, so no server or certificate is needed
  // even for https addresses. The endpoint is pasted into the JSON as it stands and must not
  // contain quotes or backslashes.
  class Discovery : public platform::nethttp::RoundTripper {
   public:
    explicit Discovery(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    platform::Result<platform::nethttp::Response> RoundTrip(
        const platform::nethttp::Request&) override {
      platform::nethttp::Response response;
      response.status_code = 200;
      response.status = "200 OK";
      response.body = R"({"token_endpoint":")" + endpoint_ + R"("})";
      return response;
    }

   private:
    std::string endpoint_;
  };
  struct Case {
    const char* issuer;
    const char* endpoint;
    bool accepted;
  };
  // Schemes compare without regard to case, for the issuer and for the endpoint. The one pair
  // turned down is an https issuer with an endpoint that parses as http. `%zz` is no valid percent
  // escape and `port` is no number, so those addresses do not parse and are handed on to the
  // refresh.
  const Case cases[] = {
      {"https://issuer.test", "HTTPS://issuer.test/token", true},
      {"HTTPS://issuer.test", "https://issuer.test/token", true},
      {"https://issuer.test", "http://issuer.test/token", false},
      // Not parsed, so not refused here: the refresh fails on them (below).
      {"https://issuer.test", "https://issuer.test/%zz", true},
      {"https://issuer.test", "https://issuer.test:port/token", true},
      {"http://issuer.test", "https://issuer.test/%zz", true},
      {"http://issuer.test", "http://issuer.test/token", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.issuer) + " -> " + tc.endpoint);
    const platform::nethttp::Client client(std::make_shared<Discovery>(tc.endpoint));
    auto endpoint = tokenEndpoint(client, tc.issuer);
    if (tc.accepted) {
      ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
      EXPECT_EQ(*endpoint, tc.endpoint);
      continue;
    }
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().Text(),
              "oidc: token endpoint \"" + std::string(tc.endpoint) +
                  "\" refused: the issuer is https, so only https is used");
    EXPECT_TRUE(endpoint.error().Is(platform::ErrorKind::kProtocol));
  }
}

// The step puts its own words before the reader's error but has to keep its kind. A lone `{`
// therefore stays kInvalidInput and does not become kProtocol, the kind used when a document
// decodes but has no endpoint.
TEST(TokenEndpointTest, AFailedReadKeepsTheReadersKind) {
  struct Case {
    const char* name;
    std::string body;
    platform::ErrorKind kind;
  };
  const Case cases[] = {
      {"malformed", "{", platform::ErrorKind::kInvalidInput},
      {"wrong type", R"({"token_endpoint":[]})", platform::ErrorKind::kInvalidInput},
      {"too deep", std::string(10'001, '{'), platform::ErrorKind::kTooLarge},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestIssuer issuer;
    issuer.discovery = {200, tc.body};
    auto provider = ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, nullptr);
    auto endpoint = tokenEndpoint(*provider->client, issuer.Url());
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_TRUE(endpoint.error().Is(tc.kind)) << endpoint.error().Text();
  }
}

TEST(TokenEndpointTest, DropsOneTrailingSlash) {
  struct Case {
    const char* suffix;
    const char* path;
  };
  // Exactly one slash is removed before the well-known path is added. With "//" one slash is left,
  // and adding "/.well-known/..." gives a path that begins with two.
  const Case cases[] = {
      {"", "/.well-known/openid-configuration"},
      {"/", "/.well-known/openid-configuration"},
      {"//", "//.well-known/openid-configuration"},
      {"/realm/", "/realm/.well-known/openid-configuration"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    TestIssuer issuer;
    // The map has no refresh token: tokenEndpoint() works from a client and an issuer address
    // alone.
    auto provider = ProviderFor(issuer.Url(), {}, nullptr);
    auto endpoint = tokenEndpoint(*provider->client, issuer.Url() + tc.suffix);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
    EXPECT_EQ(*endpoint, issuer.Url() + "/token");
    // Comparing the whole list also shows that discovery took a single request.
    EXPECT_EQ(issuer.DiscoveryPaths(), std::vector<std::string>{tc.path});
  }
}

// The issuer's client is an ordinary HTTPS client: a discovery document that
// moved is found where the redirect points.
TEST(TokenEndpointTest, FollowsARedirect) {
  TestIssuer issuer;
  // The target is a bare path, so the client has to resolve it against the address it asked for.
  issuer.moved["/old/.well-known/openid-configuration"] = "/.well-known/openid-configuration";
  auto provider = ProviderFor(issuer.Url(), {}, nullptr);
  auto endpoint = tokenEndpoint(*provider->client, issuer.Url() + "/old");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
  EXPECT_EQ(*endpoint, issuer.Url() + "/token");
  // The issuer records the request it redirected as well as the one it answered, in the order they
  // came.
  EXPECT_EQ(issuer.DiscoveryPaths(),
            (std::vector<std::string>{"/old/.well-known/openid-configuration",
                                      "/.well-known/openid-configuration"}));
}

// An https issuer's grant goes only over https: neither a redirect nor a
// discovery document that points to plain http gets the client secret or the
// refresh token. An issuer configured as http stays the user's choice.
TEST(IdTokenTest, AnHttpsIssuersGrantNeverGoesInClear) {
  const test_support::TestCA ca("issuer test CA");
  const test_support::TestCert cert = ca.Issue({}, {"127.0.0.1"});
  struct Case {
    const char* name;
    bool https;
    // A function rather than fixed text, because the URLs are known only once both servers of a
    // case are running.
    std::function<void(TestIssuer& issuer, TestIssuer& clear)> point;
    std::string error;  // empty: the refresh succeeds, through `clear`
  };
  // Three ways lead an https grant into clear text: a redirect of the grant, a redirect of
  // discovery, and an http address in the document itself. The first two are stopped while
  // following the redirect, the third when the endpoint is checked, hence the different messages.
  // The last row is the counterpart: an http issuer may name another http server.
  const Case cases[] = {
      {"the token endpoint redirects to http", true,
       [](TestIssuer& issuer, TestIssuer& clear) {
         issuer.moved["/token"] = clear.Url() + "/token";
       },
       "only https is followed"},
      {"discovery redirects to http", true,
       [](TestIssuer& issuer, TestIssuer& clear) {
         issuer.moved["/.well-known/openid-configuration"] =
             clear.Url() + "/.well-known/openid-configuration";
       },
       "only https is followed"},
      {"discovery names an http token endpoint", true,
       [](TestIssuer& issuer, TestIssuer& clear) {
         issuer.discovery.body = R"({"token_endpoint":")" + clear.Url() + R"(/token"})";
       },
       "oidc: token endpoint \"http://127.0.0.1:"},
      {"an http issuer whose token endpoint is on another http server", false,
       [](TestIssuer& issuer, TestIssuer& clear) {
         issuer.discovery.body = R"({"token_endpoint":")" + clear.Url() + R"(/token"})";
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A null certificate makes the issuer serve plain http; `clear` below always does.
    TestIssuer issuer(tc.https ? &cert : nullptr);
    TestIssuer clear;
    // `clear` can answer a grant in full, so if one got through, the refresh would succeed and
    // show up below instead of failing for some other reason.
    clear.token.body = TokenAnswer(R"(,"id_token":")" + kNewIdToken + R"(")");
    tc.point(issuer, clear);
    auto provider =
        ProviderFor(issuer.Url(), {{"refresh-token", "r1"}, {"client-secret", "s3"}},
                    std::make_shared<RecordingPersister>(), std::chrono::seconds(10), ca.pem());
    auto token = provider->idToken();
    if (tc.error.empty()) {
      ASSERT_TRUE(token.has_value()) << token.error().Text();
      EXPECT_EQ(clear.token_count, 1);
      continue;
    }
    // Not an ASSERT, so that the remaining cases still run and the message can say how many grants
    // went out in clear.
    if (token.has_value()) {
      ADD_FAILURE() << "refreshed; the plain http server got " << clear.token_count << " grant(s)";
      continue;
    }
    EXPECT_NE(token.error().Text().find(tc.error), std::string::npos) << token.error().Text();
    EXPECT_TRUE(token.error().Is(platform::ErrorKind::kProtocol)) << token.error().Text();
    // A refused redirect is not requested at all: the plain server sees neither the grant nor a
    // discovery request.
    EXPECT_EQ(clear.token_count, 0);
    EXPECT_EQ(clear.discovery_count, 0);
  }
}

TEST(IdTokenTest, UsesAStoredTokenGoodForMoreThanTenSeconds) {
  TestIssuer issuer;
  // Eleven seconds is the shortest whole-second life that is still used as it is. A token with
  // exactly ten seconds left is refreshed, as the first case of RefreshOutcomes shows.
  const auto stored = JWTExpiringAt(kNow + 11);
  auto provider =
      ProviderFor(issuer.Url(), {{"id-token", stored}, {"refresh-token", "r1"}}, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(provider->idToken().value(), stored);
  EXPECT_EQ(issuer.discovery_count, 0);
}

TEST(IdTokenTest, RefreshOutcomes) {
  struct Case {
    const char* name;
    std::string stored_id_token;  // "" for none
    std::string token_members;
    std::string want_refresh_token;
  };
  // Each row joins one reason to refresh with one form of answer. The reasons are a token with
  // exactly ten seconds left, one already expired, none stored, and one without an exp claim. If
  // the answer has no refresh_token, or an empty one, the old r1 is kept, so the user is not left
  // without one.
  const Case cases[] = {
      {"rotated refresh token", JWTExpiringAt(kNow + 10),
       R"(,"id_token":")" + kNewIdToken + R"(","refresh_token":"r2")", "r2"},
      {"same refresh token", JWTExpiringAt(kNow - 100),
       R"(,"id_token":")" + kNewIdToken + R"(","refresh_token":"r1")", "r1"},
      {"no refresh token", "", R"(,"id_token":")" + kNewIdToken + R"(")", "r1"},
      {"empty refresh token", testing::JWT(R"({"sub":"no exp"})"),
       R"(,"id_token":")" + kNewIdToken + R"(","refresh_token":"")", "r1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestIssuer issuer;
    issuer.token.body = TokenAnswer(tc.token_members);
    auto persister = std::make_shared<RecordingPersister>();
    // The secret has characters with a meaning in form encoding. A `+` sent unescaped would be
    // decoded as a space, and the comparison of the form below would fail.
    ConfigMap cfg{{"refresh-token", "r1"},
                  {"client-secret", "s+/="},
                  {"extra-scopes", "groups"},
                  {"x-other", "kept"}};
    if (!tc.stored_id_token.empty()) cfg["id-token"] = tc.stored_id_token;
    auto provider = ProviderFor(issuer.Url(), cfg, persister);
    auto sent = std::make_shared<RecordingTransport>();

    ASSERT_TRUE(Send(*provider->WrapTransport(sent)).has_value());
    ASSERT_EQ(sent->Requests().size(), 1u);
    EXPECT_EQ(sent->Requests()[0].header.Get("Authorization"), "Bearer " + kNewIdToken);

    // This copy is taken after the refresh, so the keys that matter are set to their expected
    // values by hand and not taken from the result.
    ConfigMap want = provider->cfg;  // the defaults ProviderFor added
    want["refresh-token"] = tc.want_refresh_token;
    want["id-token"] = kNewIdToken;
    want["x-other"] = "kept";
    // There is one save, and it holds the complete map: settings that have nothing to do with the
    // refresh, such as x-other, are written back along with the new tokens.
    EXPECT_EQ(persister->Saved(), std::vector<ConfigMap>{want});
    EXPECT_EQ(provider->cfg, want);

    ASSERT_EQ(issuer.TokenForms().size(), 1u);
    const auto form = issuer.TokenForms()[0];
    // The whole form is compared, so a scope parameter would fail the test although the map has
    // extra-scopes. The token sent is the old r1, also in the row where the answer brings r2.
    const httplib::Params want_form{{"client_id", "kubectl"},
                                    {"client_secret", "s+/="},
                                    {"grant_type", "refresh_token"},
                                    {"refresh_token", "r1"}};
    EXPECT_EQ(form, want_form) << "no scopes are sent";

    // The refreshed token is now good for an hour: no second refresh.
    ASSERT_TRUE(Send(*provider->WrapTransport(sent)).has_value());
    // The second request went through a new wrapper, so the refreshed token is kept in the
    // provider and not in the wrapper.
    EXPECT_EQ(issuer.token_count, 1);
    EXPECT_EQ(issuer.discovery_count, 1);
  }
}

TEST(IdTokenTest, TokenFailuresKeepTheMap) {
  const std::string kNoIdToken =
      "token response did not contain an id_token, either the scope \"openid\" wasn't requested "
      "upon login, or the provider doesn't support id_tokens as part of the refresh response";
  // Every one is the issuer's doing, and says so by its kind.
  struct Case {
    const char* name;
    TestIssuer::Answer answer;
    std::string want;
  };
  // An id_token that is a number or null is reported just like a missing one. The row without
  // id_token does bring a new refresh token, r2, and the unchanged map below shows that it is
  // dropped with the rest of the answer.
  const Case cases[] = {
      {"grant refused",
       {400, R"({"error":"invalid_grant"})"},
       "failed to refresh token: oauth2: cannot fetch token: 400 Bad Request\n"
       "Response: {\"error\":\"invalid_grant\"}"},
      {"no access token",
       {200, R"({"id_token":"a.b.c"})"},
       "failed to refresh token: oauth2: server response missing access_token"},
      {"no id_token", {200, TokenAnswer(R"(,"refresh_token":"r2")")}, kNoIdToken},
      {"id_token not a string", {200, TokenAnswer(R"(,"id_token":5)")}, kNoIdToken},
      {"id_token null", {200, TokenAnswer(R"(,"id_token":null)")}, kNoIdToken},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestIssuer issuer;
    issuer.token = tc.answer;
    auto persister = std::make_shared<RecordingPersister>();
    auto provider = ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, persister);
    const ConfigMap before = provider->cfg;
    auto sent = std::make_shared<RecordingTransport>();
    auto response = Send(*provider->WrapTransport(sent));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(), tc.want);
    EXPECT_TRUE(response.error().Is(platform::ErrorKind::kProtocol));
    // Without a token the request is not sent on, not even without the header. Nothing is saved
    // and the map stays as it was, so a later request can try again with r1.
    EXPECT_TRUE(sent->Requests().empty());
    EXPECT_TRUE(persister->Saved().empty());
    EXPECT_EQ(provider->cfg, before);
  }
}

// An endpoint that does not parse is no https endpoint turned down: the
// refresh fails as any refresh does, with the OAuth 2.0 client's own words.
TEST(IdTokenTest, AnEndpointThatDoesNotParseFailsTheRefresh) {
  // Both addresses get past discovery and fail only when the OAuth 2.0 client tries to use them.
  for (const std::string endpoint : {"https://issuer.test/%zz", "https://issuer.test:port/t"}) {
    SCOPED_TRACE(endpoint);
    TestIssuer issuer;
    issuer.discovery.body = R"({"token_endpoint":")" + endpoint + R"("})";
    auto persister = std::make_shared<RecordingPersister>();
    auto provider = ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, persister);
    auto sent = std::make_shared<RecordingTransport>();
    auto response = Send(*provider->WrapTransport(sent));
    ASSERT_FALSE(response.has_value());
    const std::string& text = response.error().Text();
    EXPECT_TRUE(text.starts_with("failed to refresh token: oauth2: cannot fetch token: ")) << text;
    EXPECT_NE(text.find(endpoint), std::string::npos) << text;
    // Makes sure that this is not the refusal given for a plain http endpoint, which would mislead
    // the user about the cause.
    EXPECT_EQ(text.find("only https"), std::string::npos) << text;
    EXPECT_EQ(issuer.token_count, 0);
    EXPECT_TRUE(sent->Requests().empty());
    EXPECT_TRUE(persister->Saved().empty());
  }
}

TEST(IdTokenTest, EmptyIdTokenIsSavedThenRefreshedAgain) {
  TestIssuer issuer;
  // The id_token is present but empty. That passes as an answer, unlike a missing one, so the
  // refresh succeeds and both values are saved.
  issuer.token.body = TokenAnswer(R"(,"id_token":"","refresh_token":"r2")");
  auto persister = std::make_shared<RecordingPersister>();
  auto provider = ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, persister);
  auto sent = std::make_shared<RecordingTransport>();
  auto rt = provider->WrapTransport(sent);

  ASSERT_TRUE(Send(*rt).has_value());
  // The empty token is still sent, which leaves the header as "Bearer" and one space.
  EXPECT_EQ(*sent->Requests()[0].header.Values("Authorization"),
            std::vector<std::string>{"Bearer "});
  EXPECT_EQ(provider->cfg.at("id-token"), "");
  ASSERT_TRUE(Send(*rt).has_value());
  // An empty stored token counts as none, so the second request refreshes again. It uses r2, which
  // shows that the first refresh did take effect.
  EXPECT_EQ(issuer.token_count, 2);
  EXPECT_EQ(issuer.TokenForms()[1].find("refresh_token")->second, "r2");
  EXPECT_EQ(persister->Saved().size(), 2u);
}

TEST(IdTokenTest, TokenWithoutExpIsRefreshedOnEveryRequest) {
  TestIssuer issuer;
  // Without an exp claim nothing shows how long the token is good for, so it is never reused:
  // three requests make three grants. Each new token is still accepted and sent.
  const auto no_exp = testing::JWT(R"({"sub":"alice"})");
  issuer.token.body = TokenAnswer(R"(,"id_token":")" + no_exp + R"(")");
  auto provider =
      ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, std::make_shared<RecordingPersister>());
  auto sent = std::make_shared<RecordingTransport>();
  auto rt = provider->WrapTransport(sent);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(*rt).has_value());
  EXPECT_EQ(issuer.token_count, 3);
  EXPECT_EQ(sent->Requests()[2].header.Get("Authorization"), "Bearer " + no_exp);
}

TEST(IdTokenTest, PersistFailureDropsTheNewTokens) {
  TestIssuer issuer;
  issuer.token.body = TokenAnswer(R"(,"id_token":")" + kNewIdToken + R"(","refresh_token":"r2")");
  auto persister = std::make_shared<RecordingPersister>();
  // Makes saving fail with the "disk full" error of kind kIO that is expected below.
  persister->fail = true;
  const auto expired = JWTExpiringAt(kNow - 1);
  auto provider =
      ProviderFor(issuer.Url(), {{"id-token", expired}, {"refresh-token", "r1"}}, persister);
  const ConfigMap before = provider->cfg;
  auto sent = std::make_shared<RecordingTransport>();
  auto rt = provider->WrapTransport(sent);

  // The second round shows that the first left nothing behind. If the provider took over the new
  // tokens before saving them, the next call would find a good token and succeed.
  for (int i = 0; i < 2; ++i) {
    auto response = Send(*rt);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(), "could not persist new tokens: disk full");
    EXPECT_TRUE(response.error().Is(platform::ErrorKind::kIO)) << "the persister's kind stays";
    EXPECT_EQ(provider->cfg, before);
  }
  // Two grants mean that the failed save did not stop the provider from trying again.
  ASSERT_EQ(issuer.TokenForms().size(), 2u);
  EXPECT_EQ(issuer.TokenForms()[1].find("refresh_token")->second, "r1")
      << "the next refresh uses the old refresh token";
  EXPECT_TRUE(sent->Requests().empty());
}

TEST(IdTokenTest, PublicClientSendsNoSecret) {
  TestIssuer issuer;
  issuer.token.body = TokenAnswer(R"(,"id_token":")" + kNewIdToken + R"(")");
  auto provider =
      ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, std::make_shared<RecordingPersister>());
  ASSERT_TRUE(provider->idToken().has_value());
  // ProviderFor was given no client-secret, and the form then has no such field, not even an empty
  // one. idToken() is asserted first so that there is a form to look at.
  EXPECT_FALSE(issuer.TokenForms()[0].contains("client_secret"));
}

TEST(IdTokenTest, SlowIssuerHitsTheBound) {
  TestIssuer issuer;
  // Five times the 300 ms bound set below, so only the bound can end the wait early.
  issuer.discovery.delay = std::chrono::milliseconds(1500);
  auto provider =
      ProviderFor(issuer.Url(), {{"refresh-token", "r1"}}, nullptr, std::chrono::milliseconds(300));
  // The steady clock is not moved by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto token = provider->idToken();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token.has_value());
  EXPECT_NE(token.error().Text().find("timeout"), std::string::npos) << token.error().Text();
  EXPECT_TRUE(token.error().Is(platform::ErrorKind::kTimeout));
  // 1200 ms leaves a slow machine 900 ms beyond the bound and is still under the issuer's 1500 ms,
  // so a step that waited for the answer would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(1200))
      << "the step gave up at the bound, not with the issuer";
  // The lock is free again: the next step runs (and fails the same way).
  EXPECT_FALSE(provider->idToken().has_value());
}

TEST(IdTokenTest, ThirtyTwoThreadsRefreshOnce) {
  TestIssuer issuer;
  issuer.token.body = TokenAnswer(R"(,"id_token":")" + kNewIdToken + R"(","refresh_token":"r2")");
  // The stored token has already expired, so every thread that arrives during this delay also
  // finds that it needs a new one.
  issuer.token.delay = std::chrono::milliseconds(50);  // keeps the others waiting on the lock
  auto persister = std::make_shared<RecordingPersister>();
  auto provider = ProviderFor(
      issuer.Url(), {{"id-token", JWTExpiringAt(kNow - 1)}, {"refresh-token", "r1"}}, persister);
  auto sent = std::make_shared<RecordingTransport>();

  constexpr int kThreads = 32;
  std::vector<std::shared_ptr<platform::nethttp::RoundTripper>> wrappers;
  // Each thread gets its own wrapper around the one provider, so what they share is the provider's
  // map and its lock. The list is complete before the threads start and is only read after that.
  for (int i = 0; i < kThreads; ++i) wrappers.push_back(provider->WrapTransport(sent));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Threads only count failures, in an atomic, and the check is made after the join: a fatal
      // assertion here would leave the lambda and not the test.
      if (!Send(*wrappers[static_cast<std::size_t>(i)])) ++failures;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(issuer.discovery_count, 1);
  // A thread that waited for the lock has to look at the stored token again once it holds it. If
  // it went by what it saw before waiting, there would be up to 32 grants and as many saves.
  EXPECT_EQ(issuer.token_count, 1);
  EXPECT_EQ(persister->Saved().size(), 1u);
  const auto requests = sent->Requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kThreads));
  // The threads that waited must send the new token as well, not the expired one they started
  // with.
  for (const auto& r : requests) EXPECT_EQ(r.header.Get("Authorization"), "Bearer " + kNewIdToken);
}

}  // namespace
}  // namespace openstack
