/*
 * Checks the JSON time reader, the token expiry test, the client cache and the transport wrapper
 * that adds a bearer token. Time stands still at half a second past kNow, so token expiries are
 * mostly written as offsets from kNow. Each provider is built with a null HTTP client and a null
 * persister, so these tests stay on paths that need neither. Wrapped transports end in a
 * RecordingTransport, whose stored requests show what would have been sent. In the table tests a
 * failed ASSERT ends the whole test, so the rows after it do not run.
 */
#include "pkg/openstack/kubectl_veltra_plugin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pkg/openstack/plugin_testing.h"
#include "pkg/openstack/refresh_testing.h"

namespace openstack {
namespace {

using testing::JWT;
using testing::JWTExpiringAt;

using testing::kNow;
using testing::RecordingTransport;
using testing::StoppedClock;

// Fractions are cut toward zero, not rounded down: -1.9 gives -1, where a floor would give -2. A
// quoted number follows the same rules as a bare one, exponent included.
TEST(JsonTimeTest, ReadsNumbersNumericStringsAndTruncates) {
  struct Case {
    const char* json;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1700000000", 1700000000},
      {R"("1700000000")", 1700000000},
      {"1.9", 1},
      {"-1.9", -1},
      {"1.5e3", 1500},
      {R"("1.5e3")", 1500},
      {"17e8", 1700000000},
      {"1E-3", 0},
      {"-0", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    jsonTime t;
    auto read = t.UnmarshalJSON(tc.json);
    ASSERT_TRUE(read.has_value()) << read.error().Text();
    // The raw tick count is compared with seconds, so this also pins the time's unit to one
    // second.
    EXPECT_EQ(t.time.time_since_epoch().count(), tc.want);
  }
}

// Quoting does not loosen the number syntax: a leading space or a hex prefix inside the string
// fails just as a word does. 1e400 is well-formed JSON but larger than a double can hold, and 01
// breaks JSON's ban on leading zeros.
TEST(JsonTimeTest, RejectsEverythingElse) {
  struct Case {
    const char* json;
    const char* want;  // "" where the JSON reader's own text is expected
  };
  const Case cases[] = {
      {"null", R"(parsing "": invalid syntax)"},
      {R"("soon")", "json: invalid number literal in field (top level)"},
      {R"("")", "json: invalid number literal in field (top level)"},
      {R"(" 1")", "json: invalid number literal in field (top level)"},
      {R"("0x10")", "json: invalid number literal in field (top level)"},
      {"true", "json: cannot unmarshal bool into field (top level) of type number"},
      {"[1]", "json: cannot unmarshal array into field (top level) of type number"},
      {R"({"a":1})", "json: cannot unmarshal object into field (top level) of type number"},
      {"1e400", ""},
      {"01", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    jsonTime t;
    auto read = t.UnmarshalJSON(tc.json);
    ASSERT_FALSE(read.has_value());
    if (*tc.want != '\0') {
      EXPECT_EQ(read.error().Text(), tc.want);
    }
    // t is built anew for each row, so finding kZero here cannot be left over from an earlier one.
    EXPECT_EQ(t.time, jsonTime::kZero) << "a failed read changes nothing";
  }
}

// Writing loses the fraction, so 1700000000.75 comes back as 1700000000. A default-built value
// holds kZero, which is not the Unix epoch: it is written as -62135596800, not as 0.
TEST(JsonTimeTest, WritesWholeSeconds) {
  jsonTime t;
  ASSERT_TRUE(t.UnmarshalJSON("1700000000.75").has_value());
  EXPECT_EQ(t.MarshalJSON(), "1700000000");
  EXPECT_EQ(jsonTime{}.MarshalJSON(), "-62135596800");
}

TEST(IdTokenExpiredTest, TenSecondsAheadIsAlreadyTooLate) {
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"expires in 11 s", JWTExpiringAt(kNow + 11), true},
      {"expires in exactly 10 s", JWTExpiringAt(kNow + 10), false},
      {"expired", JWTExpiringAt(kNow - 100), false},
      {"no exp", JWT(R"({"sub":"alice"})"), false},
      {"claims are null", JWT("null"), false},
      {"fraction truncated to 11 s", JWT(R"({"exp":1700000011.99})"), true},
      {"fraction truncated to 10 s", JWT(R"({"exp":1700000010.99})"), false},
      {"exponent", JWT(R"({"exp":1.7000000110e9})"), true},
      {"numeric string", JWT(R"({"exp":"1700000011"})"), true},
      {"beyond 64 bits counts as expired", JWT(R"({"exp":1e300})"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto valid = idTokenExpired(StoppedClock(), tc.token);
    // Two separate questions: has_value() tells whether the token could be read, and *valid
    // whether it is still good.
    ASSERT_TRUE(valid.has_value()) << valid.error().Text();
    EXPECT_EQ(*valid, tc.valid);
  }
  // Both outer parts are empty, but the two dots still make three parts, and the expiry is kNow +
  // 11.
  auto bare =
      idTokenExpired(StoppedClock(), "." + testing::RawURLBase64(R"({"exp":1700000011})") + ".");
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_TRUE(*bare) << "header and signature are not looked at";
}

// Unlike an absent exp, one that is present but null or of the wrong type is an error. Failures
// met while reading the claims carry the prefix "parsing claims: ", whereas a wrong part count or
// bad base64 is reported without it.
TEST(IdTokenExpiredTest, Failures) {
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // a prefix of the error text
  };
  // A sound token has three parts already, so adding ".d" makes four. The last row opens 10,001
  // arrays, one more than the limit, and the error names byte 10000 because offsets count from
  // zero.
  const Case cases[] = {
      {"two parts", "a.b", "ID Token is not a valid JWT"},
      {"four parts", JWTExpiringAt(kNow + 100) + ".d", "ID Token is not a valid JWT"},
      {"no dots", "opaque", "ID Token is not a valid JWT"},
      {"padded payload", "a." + testing::RawURLBase64(R"({"exp":1})") + "=.c",
       "illegal base64 data at input byte "},
      {"payload not JSON", JWT("{exp"), "parsing claims: "},
      {"claims not an object", JWT("[1]"),
       "parsing claims: json: cannot unmarshal array into field (top level) of type object"},
      {"exp null", JWT(R"({"exp":null})"), R"(parsing claims: parsing "": invalid syntax)"},
      {"exp not a number", JWT(R"({"exp":"tomorrow"})"),
       "parsing claims: json: invalid number literal in field exp"},
      {"exp a bool", JWT(R"({"exp":true})"),
       "parsing claims: json: cannot unmarshal bool into field exp of type number"},
      {"claims nested too deep", JWT(std::string(10'001, '[')),
       "parsing claims: json: invalid document at byte 10000: nested deeper than 10000 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto valid = idTokenExpired(StoppedClock(), tc.token);
    ASSERT_FALSE(valid.has_value());
    EXPECT_TRUE(valid.error().Text().starts_with(tc.want)) << valid.error().Text();
  }
}

// The first provider stored under a key stays. setClient returns the one the cache holds, so a
// caller must go on with the returned pointer, not with the one it passed in.
TEST(ClientCacheTest, KeysByteForByteAndKeepsTheFirstProvider) {
  auto c = newClientCache();
  // Each call makes a new object, so comparing pointers tells the two providers apart.
  auto make = [] {
    return std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(), ConfigMap{}, nullptr);
  };
  EXPECT_FALSE(c->getClient("https://k8s", "https://idp", "kubectl").second);
  auto first = make();
  EXPECT_EQ(c->setClient("https://k8s", "https://idp", "kubectl", first), first);
  auto second = make();
  EXPECT_EQ(c->setClient("https://k8s", "https://idp", "kubectl", second), first);
  auto [found, ok] = c->getClient("https://k8s", "https://idp", "kubectl");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, first);
  // Each key differs from the stored one in a single field, by a trailing slash, letter case or a
  // trailing space. Nothing is normalised, so each of them misses.
  for (const auto& key : std::vector<cacheKey>{{"https://k8s/", "https://idp", "kubectl"},
                                               {"https://k8s", "https://idp/", "kubectl"},
                                               {"https://k8s", "https://IDP", "kubectl"},
                                               {"https://k8s", "https://idp", "kubectl "}}) {
    SCOPED_TRACE(key.clusterAddress + "|" + key.issuerURL + "|" + key.clientID);
    EXPECT_FALSE(c->getClient(key.clusterAddress, key.issuerURL, key.clientID).second);
  }
}

TEST(LoginTest, IsNotImplementedAndChangesNothing) {
  ConfigMap cfg{{"id-token", "a.b.c"}};
  auto provider = std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(), cfg, nullptr);
  // The second round shows that a failed login leaves nothing behind that would alter the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto login = provider->Login();
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().Text(), "not yet implemented");
  }
  EXPECT_EQ(provider->cfg, cfg);
}

// The token is good for an hour, so it is used as it stands and no refresh is needed.
TEST(RoundTripTest, AddsTheBearerTokenToACopy) {
  const auto token = JWTExpiringAt(kNow + 3600);
  auto provider = std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(),
                                                          ConfigMap{{"id-token", token}}, nullptr);
  auto sent = std::make_shared<RecordingTransport>();
  auto rt = provider->WrapTransport(sent);

  platform::nethttp::Request req;
  req.method = "POST";
  req.url = *platform::nethttp::ParseURL("https://k8s/api/v1/pods");
  req.body = "{}";
  req.header.Add("Accept", "application/json");
  req.header.Add("Accept", "text/plain");
  req.header.Add("Authorization", "");  // an empty value does not count
  // Copied after the last header is added, so any later difference in req comes from RoundTrip.
  const platform::nethttp::Request before = req;

  ASSERT_TRUE(rt->RoundTrip(req).has_value());
  ASSERT_EQ(sent->Requests().size(), 1u);
  // Requests() returns its vector by value, so the element is copied out; a reference into that
  // temporary would dangle after this statement.
  const auto r2 = sent->Requests()[0];
  EXPECT_EQ(r2.method, "POST");
  EXPECT_EQ(r2.url, req.url);
  EXPECT_EQ(r2.body, req.body);
  EXPECT_EQ(*r2.header.Values("Accept"),
            (std::vector<std::string>{"application/json", "text/plain"}));
  // Comparing the full list shows that the token replaces the blank value instead of being added
  // beside it.
  EXPECT_EQ(*r2.header.Values("Authorization"), std::vector<std::string>{"Bearer " + token});
  EXPECT_EQ(req.header, before.header) << "the caller's request stays as it was";
}

// An expiry of kNow + 11 is the earliest whole second still accepted, so the token goes out
// without a refresh.
TEST(RoundTripTest, RequestWithoutHeadersGetsOnlyAuthorization) {
  auto provider = std::make_shared<openstackAuthProvider>(
      nullptr, StoppedClock(), ConfigMap{{"id-token", JWTExpiringAt(kNow + 11)}}, nullptr);
  auto sent = std::make_shared<RecordingTransport>();
  platform::nethttp::Request req;
  req.url = *platform::nethttp::ParseURL("https://k8s/api");
  ASSERT_TRUE(provider->WrapTransport(sent)->RoundTrip(req).has_value());
  ASSERT_EQ(sent->Requests().size(), 1u);
  EXPECT_EQ(sent->Requests()[0].header.entries().size(), 1u);
  EXPECT_EQ(sent->Requests()[0].header.Get("Authorization"), "Bearer " + JWTExpiringAt(kNow + 11));
  EXPECT_TRUE(req.header.empty());
}

TEST(RoundTripTest, OwnAuthorizationGoesOutUnchangedWithoutATokenStep) {
  // Neither token is configured: any token step would fail.
  auto provider =
      std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(), ConfigMap{}, nullptr);
  auto sent = std::make_shared<RecordingTransport>();
  platform::nethttp::Request req;
  req.url = *platform::nethttp::ParseURL("https://k8s/api");
  // The name is given in two spellings, and both values must arrive as the caller set them.
  req.header.Add("authorization", "Basic YTpi");
  req.header.Add("Authorization", "Bearer second");
  ASSERT_TRUE(provider->WrapTransport(sent)->RoundTrip(req).has_value());
  ASSERT_EQ(sent->Requests().size(), 1u);
  EXPECT_EQ(sent->Requests()[0].header, req.header);
}

// An expired or absent id-token leads on to the refresh step, which here stops for want of a
// refresh-token. A malformed one ends the call with its own error, even though a refresh-token is
// configured.
TEST(RoundTripTest, TokenStepFailureSendsNothing) {
  struct Case {
    const char* name;
    ConfigMap cfg;
    const char* want;
    platform::ErrorKind kind;
  };
  const Case cases[] = {
      {"no tokens at all",
       {},
       "No valid id-token, and cannot refresh without refresh-token",
       platform::ErrorKind::kNotFound},
      {"expired and no refresh token",
       {{"id-token", JWTExpiringAt(kNow)}},
       "No valid id-token, and cannot refresh without refresh-token",
       platform::ErrorKind::kNotFound},
      {"not a JWT, even with a refresh token",
       {{"id-token", "a.b"}, {"refresh-token", "r"}, {"idp-issuer-url", "http://127.0.0.1:1"}},
       "ID Token is not a valid JWT",
       platform::ErrorKind::kInvalidInput},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto provider =
        std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(), tc.cfg, nullptr);
    auto sent = std::make_shared<RecordingTransport>();
    platform::nethttp::Request req;
    req.url = *platform::nethttp::ParseURL("https://k8s/api");
    auto response = provider->WrapTransport(sent)->RoundTrip(req);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().Text(), tc.want);
    EXPECT_TRUE(response.error().Is(tc.kind));
    EXPECT_TRUE(sent->Requests().empty());
    // The failed step must also leave the stored configuration as it was.
    EXPECT_EQ(provider->cfg, tc.cfg);
  }
}

TEST(RoundTripTest, ExposesTheWrappedTransport) {
  auto provider =
      std::make_shared<openstackAuthProvider>(nullptr, StoppedClock(), ConfigMap{}, nullptr);
  auto inner = std::make_shared<RecordingTransport>();
  auto outer = provider->WrapTransport(inner);
  auto* wrapper = dynamic_cast<platform::auth::RoundTripperWrapper*>(outer.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->WrappedRoundTripper(), inner);
  // The cast to a reference throws std::bad_cast if the type is wrong. The wrapper must hold this
  // very provider, not a copy of it.
  EXPECT_EQ(dynamic_cast<roundTripper&>(*outer).provider, provider);
}

}  // namespace
}  // namespace openstack
