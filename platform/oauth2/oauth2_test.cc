/*
 * Exercises RefreshToken without a network, and the form decoder on its own. Most tests give
 * CannedTransport an answer built by Answer, call RefreshToken, and then check either the request
 * that the transport kept or the token or error that came back. The test of unanswered requests
 * instead puts a real nethttp::Client over a transport that refuses. Error texts are compared
 * whole, so a change of wording in the JSON or HTTP layers shows up here as well.
 */
#include "platform/oauth2/oauth2.h"

#include <gtest/gtest.h>

#include "platform/nethttp/client.h"
#include "platform/oauth2/form.h"

namespace platform::oauth2 {
namespace {

// Answers every request with one canned response and keeps the request, so a
// test can look at what the grant sent and at how the answer was read.
class CannedTransport : public nethttp::RoundTripper {
 public:
  explicit CannedTransport(nethttp::Response response) : response_(std::move(response)) {}
  Result<nethttp::Response> RoundTrip(const nethttp::Request& request) override {
    // A copy, because the request is a local of RefreshToken and is gone by the time a test calls
    // Last().
    last_ = request;
    return response_;
  }
  const nethttp::Request& Last() const { return last_; }

 private:
  nethttp::Response response_;
  nethttp::Request last_;
};

// `status` is the full text, code included ("400 Bad Request"), since that is what the error
// message prints; `code` alone decides between success and failure.
nethttp::Response Answer(int code, std::string status, std::string type, std::string body) {
  nethttp::Response r;
  r.status_code = code;
  r.status = std::move(status);
  r.header.Set("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

// The secret holds '+', '/' and '=', which must all be percent-encoded in a form, so a missing
// escape changes the expected body.
const Config kConfig{"kubectl", "s3cr+t/=", "https://issuer.test/token"};

// The refresh token "r t&1" adds a space and an ampersand: unescaped, the '&' would end the field
// early and start another named "1".
TEST(RefreshTokenTest, PostsTheGrantAsAForm) {
  CannedTransport t(Answer(200, "200 OK", "application/json", R"({"access_token":"a"})"));
  ASSERT_TRUE(RefreshToken(kConfig, t, "r t&1").has_value());
  EXPECT_EQ(t.Last().method, "POST");
  EXPECT_EQ(t.Last().url.String(), "https://issuer.test/token");
  EXPECT_EQ(t.Last().header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(t.Last().header.Has("Authorization"));
  ASSERT_TRUE(t.Last().body.has_value());
  // The fields come out sorted by name, although RefreshToken puts grant_type in first; the
  // comparison relies on that order.
  EXPECT_EQ(*t.Last().body,
            "client_id=kubectl&client_secret=s3cr%2Bt%2F%3D&grant_type=refresh_token&"
            "refresh_token=r+t%261");
  // Decoding the body again shows that a server gets back exactly the secret and token that went
  // in.
  auto form = DecodeForm(*t.Last().body);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->at("client_secret"), "s3cr+t/=");
  EXPECT_EQ(form->at("refresh_token"), "r t&1");
}

// A token request that gets no answer names the token URL as configured,
// without its user information; one that does not parse is never sent.
TEST(RefreshTokenTest, AFailedRequestNamesTheTokenURLAsConfigured) {
  class Refusing : public nethttp::RoundTripper {
   public:
    Result<nethttp::Response> RoundTrip(const nethttp::Request&) override {
      ++sent;
      return Fail(ErrorKind::kNetwork, "connection refused");
    }
    // Counts the requests that reach the transport; it stays 0 when the URL is rejected before
    // sending.
    int sent = 0;
  };
  struct Case {
    const char* token_url;
    const char* want;
    ErrorKind kind;
    int sent;
  };
  // The first row keeps the capitals of the scheme and host, the second loses "kubectl:s3@", and
  // the third fails on the escape "%zz" before anything is sent.
  const Case cases[] = {
      {"HTTPS://Issuer.test/token",
       R"(oauth2: cannot fetch token: Post "HTTPS://Issuer.test/token": connection refused)",
       ErrorKind::kNetwork, 1},
      {"https://kubectl:s3@issuer.test/token",
       R"(oauth2: cannot fetch token: Post "https://issuer.test/token": connection refused)",
       ErrorKind::kNetwork, 1},
      {"https://issuer.test/%zz",
       R"(oauth2: cannot fetch token: Post "https://issuer.test/%zz": )"
       R"(parse "https://issuer.test/%zz": invalid URL escape "%zz")",
       ErrorKind::kInvalidInput, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token_url);
    // Shared with the client, so that the test can still read `sent` after the call.
    auto refusing = std::make_shared<Refusing>();
    // RefreshToken adds only the "oauth2: cannot fetch token: " prefix. The quoted method and URL
    // come from the HTTP layer, hence a real client here.
    nethttp::Client client(refusing);
    auto token = RefreshToken({"kubectl", "", tc.token_url}, client, "r");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(), tc.want);
    // The kind has to survive the rewriting of the text.
    EXPECT_TRUE(token.error().Is(tc.kind));
    EXPECT_EQ(refusing->sent, tc.sent);
  }
}

TEST(RefreshTokenTest, PublicClientSendsNoSecret) {
  CannedTransport t(Answer(200, "200 OK", "application/json", R"({"access_token":"a"})"));
  ASSERT_TRUE(RefreshToken({"kubectl", "", "https://i/t"}, t, "r").has_value());
  // An exact match, so even an empty "client_secret=" would fail the test.
  EXPECT_EQ(*t.Last().body, "client_id=kubectl&grant_type=refresh_token&refresh_token=r");
}

// The "; charset=utf-8" parameter must not stop the body from being read as JSON.
TEST(RefreshTokenTest, ReadsJsonWithTypedExtras) {
  CannedTransport t(Answer(200, "200 OK", "application/json; charset=utf-8",
                           R"({"access_token":"a","token_type":"Bearer","refresh_token":"r2",)"
                           R"("id_token":"x.y.z","expires_in":3600,"n":null})"));
  auto token = RefreshToken(kConfig, t, "r1");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->access_token, "a");
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->refresh_token, "r2");
  ASSERT_TRUE(token->Extra("id_token").has_value());
  EXPECT_TRUE(token->Extra("id_token")->IsString());
  EXPECT_EQ(token->Extra("id_token")->AsString(), "x.y.z");
  ASSERT_TRUE(token->Extra("expires_in").has_value());
  EXPECT_TRUE(token->Extra("expires_in")->IsNumber());
  // A member that is present with the value null still counts as found; only a name that is absent
  // gives nullopt, as "missing" shows below.
  ASSERT_TRUE(token->Extra("n").has_value());
  EXPECT_TRUE(token->Extra("n")->IsNull());
  EXPECT_FALSE(token->Extra("missing").has_value());
}

// "r%2B2" must decode to "r+2"; a bare '+' in its place would have meant a space.
TEST(RefreshTokenTest, ReadsAFormEncodedAnswer) {
  CannedTransport t(Answer(200, "200 OK", "application/x-www-form-urlencoded",
                           "access_token=a&id_token=x.y.z&refresh_token=r%2B2"));
  auto token = RefreshToken(kConfig, t, "r1");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->refresh_token, "r+2");
  ASSERT_TRUE(token->Extra("id_token").has_value());
  EXPECT_TRUE(token->Extra("id_token")->IsString());
  EXPECT_EQ(token->Extra("id_token")->AsString(), "x.y.z");
}

// The answer names no refresh token, so the "r1" that was sent has to come back in the result,
// ready for the next refresh.
TEST(RefreshTokenTest, KeepsTheSentRefreshTokenWhenNoneComesBack) {
  CannedTransport t(Answer(200, "200 OK", "application/json", R"({"access_token":"a"})"));
  auto token = RefreshToken(kConfig, t, "r1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->refresh_token, "r1");
}

TEST(RefreshTokenTest, Failures) {
  struct Case {
    const char* name;
    nethttp::Response answer;
    std::string want;
  };
  const Case cases[] = {
      {"non-2xx shows status and body",
       Answer(400, "400 Bad Request", "application/json", R"({"error":"invalid_grant"})"),
       "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}"},
      {"redirect is not success", Answer(302, "302 Found", "text/html", ""),
       "oauth2: cannot fetch token: 302 Found\nResponse: "},
      {"the server's controls are escaped",
       Answer(400, "400 \x1b[2JBad", "text/plain", "no\x1b]0;owned\x07\n\xc2\x9b"),
       "oauth2: cannot fetch token: 400 \\x1b[2JBad\nResponse: no\\x1b]0;owned\\a\\n\\u009b"},
      {"no access token", Answer(200, "200 OK", "application/json", R"({"id_token":"x"})"),
       "oauth2: server response missing access_token"},
      {"empty access token", Answer(200, "200 OK", "application/json", R"({"access_token":""})"),
       "oauth2: server response missing access_token"},
      {"access token of another type",
       Answer(200, "200 OK", "application/json", R"({"access_token":5})"),
       "oauth2: cannot parse json: json: cannot unmarshal number into field access_token of type "
       "string"},
      {"not an object", Answer(200, "200 OK", "application/json", "[]"),
       "oauth2: cannot parse json: json: cannot unmarshal array into field (top level) of type "
       "object"},
      {"nested too deep", Answer(200, "200 OK", "application/json", std::string(10'001, '[')),
       "oauth2: cannot parse json: json: invalid document at byte 10000: nested deeper than "
       "10000 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh transport for each row, holding its own copy of the row's answer.
    CannedTransport t(tc.answer);
    auto token = RefreshToken(kConfig, t, "r1");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(), tc.want);
  }
  // A cut-off answer: the error names the place, not the text, which holds a token.
  CannedTransport t(Answer(200, "200 OK", "application/json", R"({"access_token":"SECRET)"));
  auto token = RefreshToken(kConfig, t, "r1");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Text().find("SECRET"), std::string::npos) << token.error().Text();
  // The cut-off body is 23 bytes long: 16 up to and including the colon, one quote and the six
  // letters of SECRET. Offset 23 is therefore just past its end.
  EXPECT_EQ(
      token.error().Text(),
      "oauth2: cannot parse json: json: invalid document at byte 23: unexpected end of input");
}

// '+' gives a space and "%41%2f" gives "A/", with hex digits in either case. A name without '='
// gets an empty value, the first of two equal names wins, and an empty name is kept.
TEST(FormTest, DecodesEscapesAndRejectsBrokenOnes) {
  auto form = DecodeForm("a=1+2&b=%41%2f&c&a=dup&=e");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(*form, (Form{{"a", "1 2"}, {"b", "A/"}, {"c", ""}, {"", "e"}}));
  // "%4" lacks its second hex digit and "%zz" has none; either one fails the whole form.
  EXPECT_FALSE(DecodeForm("a=%4").has_value());
  EXPECT_FALSE(DecodeForm("a=%zz").has_value());
}

}  // namespace
}  // namespace platform::oauth2
