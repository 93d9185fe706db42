/*
 * Checks the JSON form of the sign-in options and the token against literal text, in both
 * directions. The writing tests build records and compare the whole output, so key order, escaping
 * and the choice between null and omission are all pinned. The reading test passes text through
 * Decode, which parses and unmarshals as one step, and then looks at single fields or at the exact
 * error message.
 */
#include "pkg/openstack/auth.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace openstack {
namespace {

// The options of a password sign-in scoped to a project, both in "Default".
AuthOptions PasswordOptions(const std::string& user, const std::string& password,
                            const std::string& project) {
  AuthOptions o;
  // Set although the expected body below has no trace of it: the exact comparison shows that
  // AuthURL is not written.
  o.AuthURL = "https://keystone.example/v3";
  // The initialisers go by position, so they depend on the field order in the header: a User is
  // domain, ID, name, password, expiry. Here the ID and expiry are empty, and the expiry key is
  // therefore missing from the body while "id":"" is present.
  o.Identity = Identity{
      {"password"}, Password{User{Domain{"", "Default"}, "", user, password, ""}}, std::nullopt};
  o.Scope = Scope{Project{"", "", project, Domain{"", "Default"}, false}};
  return o;
}

TEST(AuthJSONTest, PasswordBodyMatchesByteForByte) {
  auto body = MarshalJSON(PasswordOptions("alice", "pa\"ss<w>&\\rd\n", "proj é"));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"","name":"Default"},"id":"","name":"alice","password":"pa\"ss\u003cw\u003e\u0026\\rd\n"}}},)"
      R"("scope":{"project":{"id":"","parent_id":"","name":"proj é","domain":{"id":"","name":"Default"},"enabled":false}}}})");
}

TEST(AuthJSONTest, WritesAlwaysMembersAndOmitsEmptyOnes) {
  struct Case {
    const char* name;
    AuthOptions options;
    const char* want;
  };
  AuthOptions token_method;
  token_method.Identity = Identity{{}, std::nullopt, Token{}};
  // A scope that is set but holds no project gives "scope":{"project":null}, while the "empty"
  // case, with no scope at all, has no scope key.
  token_method.Scope = Scope{};
  AuthOptions full_user;
  // With no domain the user object starts at "id", and a non-empty expiry now appears as its last
  // key.
  full_user.Identity =
      Identity{{"a", "b"}, Password{User{std::nullopt, "i", "n", "p", "2026-01-01"}}, std::nullopt};
  const Case cases[] = {
      {"empty", AuthOptions{}, R"({"auth":{"identity":null}})"},
      {"token method", token_method,
       R"({"auth":{"identity":{"methods":null,"token":{"methods":null,"user":null,"project":null,"roles":null}},"scope":{"project":null}}})"},
      {"user without domain", full_user,
       R"({"auth":{"identity":{"methods":["a","b"],"password":{"user":{"id":"i","name":"n","password":"p","password_expires_at":"2026-01-01"}}}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(*MarshalJSON(tc.options), tc.want);
  }

  // The token is written through its own overload of MarshalJSON. A set ID and a true is_domain
  // appear here, whereas the empty Token in the cases above omits both.
  AuthToken token;
  token.ID = "x";
  token.IsDomain = true;
  token.Roles = {Role{"r", "admin"}};
  EXPECT_EQ(
      *MarshalJSON(token),
      R"({"token":{"id":"x","is_domain":true,"methods":null,"user":null,"project":null,"roles":[{"id":"r","name":"admin"}]}})");
}

// Parse errors and field errors both come back as the failed Result, so the tests check either in
// the same way. The parsed document stays alive in doc while its root is being read.
platform::Result<AuthToken> Decode(std::string_view text) {
  auto doc = platform::json::ParseFirst(text);
  if (!doc) return platform::Forward(doc);
  AuthToken token;
  if (auto st = UnmarshalJSON(doc->Root(), token); !st) return platform::Forward(st);
  return token;
}

TEST(AuthJSONTest, ReadsKeystonesTokenSkippingUnknownKeysAndNulls) {
  auto token = Decode(R"({"token":{
    "methods":["password"],
    "user":{"domain":{"id":"default","name":"Default"},"id":"u1","name":"alice",
            "password_expires_at":null,"OS-FEDERATION":{}},
    "audit_ids":["a"],"expires_at":"2026-12-16T03:00:00.000000Z",
    "project":{"domain":{"id":"default","name":"Default"},"id":"p1","name":"proj"},
    "is_domain":false,"catalog":[{"endpoints":[]}],
    "roles":[{"id":"r1","name":"member","domain_id":null}],
    "issued_at":"2026-12-16T02:00:00.000000Z"}})");
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  // The text has no "id" member, and reading does not make one up; the driver fills the ID from
  // the response header.
  EXPECT_EQ(token->ID, "");
  EXPECT_EQ(token->Methods, std::vector<std::string>{"password"});
  ASSERT_TRUE(token->User.has_value());
  EXPECT_EQ(token->User->Name, "alice");
  EXPECT_EQ(token->User->PasswordExpiresAt, "");
  ASSERT_TRUE(token->User->Domain.has_value());
  EXPECT_EQ(token->User->Domain->ID, "default");
  ASSERT_TRUE(token->Project.has_value());
  EXPECT_EQ(token->Project->Name, "proj");
  EXPECT_EQ(token->ExpiresAt, "2026-12-16T03:00:00.000000Z");
  EXPECT_EQ(token->IssuedAt, "2026-12-16T02:00:00.000000Z");
  ASSERT_EQ(token->Roles.size(), 1u);
  EXPECT_EQ(token->Roles[0].Name, "member");

  // A null token is no error: it reads as a token with nothing set.
  auto empty = Decode(R"({"token":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->User.has_value());

  // The message gives the full path from the outer object, which shows that nested readers extend
  // the path they are handed.
  auto wrong = Decode(R"({"token":{"user":{"name":7}}})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "json: cannot unmarshal number into field token.user.name of type string");
  // An object where a list belongs is refused, not read as an empty list.
  auto wrong_roles = Decode(R"({"token":{"roles":{}}})");
  ASSERT_FALSE(wrong_roles.has_value());
  EXPECT_EQ(wrong_roles.error().Text(),
            "json: cannot unmarshal object into field token.roles of type array");
}

}  // namespace
}  // namespace openstack
