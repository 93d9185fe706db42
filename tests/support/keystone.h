#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/fixture_env.h"

namespace test_support {

// A Keystone answer as the tests need it. A 4xx is an answer, not an error:
// the error side of the Result is for "no answer at all".
struct KeystoneReply {
  long status = 0;
  std::string subject_token;  // X-Subject-Token, set by a successful sign-in
  std::string body;
};

struct ProjectRef {
  std::string id;
  std::string name;
};

// POST /auth/tokens with the password method, user and project in domain Default.
platform::Result<KeystoneReply> PasswordSignIn(const FixtureEnv& env, std::string_view user,
                                               std::string_view password, std::string_view project);
// GET /auth/tokens with the token as both X-Auth-Token and X-Subject-Token,
// the check the plugin and the API stand-in make.
platform::Result<KeystoneReply> CheckToken(const FixtureEnv& env, std::string_view token);

// A project-scoped token; fails unless Keystone answers 201.
platform::Result<std::string> IssueToken(const FixtureEnv& env, std::string_view user,
                                         std::string_view password, std::string_view project);
// The project Keystone reports for a valid token; fails unless it answers 200.
platform::Result<ProjectRef> TokenProject(const FixtureEnv& env, std::string_view token);
// DELETE /auth/tokens: the token is invalid from now on.
platform::Status RevokeToken(const FixtureEnv& env, std::string_view token);

// Runs tests/fixtures/keystone-admin.py with args, e.g. {"user", "alice", "pw"},
// {"project", "gamma"}, {"grant", "alice", "gamma", "member"}.
platform::Status KeystoneAdmin(const FixtureEnv& env, const std::vector<std::string>& args);

// How many sign-ins (POST /auth/tokens) have reached Keystone so far: the
// requests in its nginx access log. nginx logs a request just after its
// answer has gone out, so a count right after a run may miss its last one.
int SignInsLogged(const FixtureEnv& env);

// Lower-case hex SHA-256, the form in which the API stand-in logs tokens.
std::string Sha256Hex(std::string_view text);

}  // namespace test_support
