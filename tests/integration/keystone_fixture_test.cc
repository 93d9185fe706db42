// The Keystone fixture behaves as the plugin will meet Keystone in production:
// TLS with HTTP/2 through nginx, project-scoped password sign-in, token checks
// with X-Auth-Token/X-Subject-Token, and 401 for every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace test_support {
namespace {

class KeystoneFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
  }
  FixtureEnv env_;
};

TEST_F(KeystoneFixtureTest, IssuedTokenValidatesForItsProject) {
  for (const char* project : {"demo", "beta"}) {
    SCOPED_TRACE(project);
    auto token = IssueToken(env_, "demo", "secret", project);
    ASSERT_TRUE(token) << token.error().Text();
    auto check = CheckToken(env_, *token);
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(check->status, 200);
    auto scope = TokenProject(env_, *token);
    ASSERT_TRUE(scope) << scope.error().Text();
    EXPECT_EQ(scope->name, project);
    EXPECT_FALSE(scope->id.empty());
  }
}

TEST_F(KeystoneFixtureTest, RefusedSignInsAnswer401WithoutToken) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* project;
  } cases[] = {
      {"wrong password", "demo", "not-the-password", "demo"},
      {"unknown project", "demo", "secret", "no-such-project"},
      {"unknown user", "nobody-here", "secret", "demo"},
      {"project without a role", "demo", "secret", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = PasswordSignIn(env_, c.user, c.password, c.project);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 401);
    EXPECT_TRUE(reply->subject_token.empty());
  }
}

TEST_F(KeystoneFixtureTest, GarbageAndRevokedTokensAnswer401) {
  auto garbage = CheckToken(env_, "gAAAAABnot-a-fernet-token");
  ASSERT_TRUE(garbage) << garbage.error().Text();
  EXPECT_EQ(garbage->status, 401);

  auto token = IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(token) << token.error().Text();
  ASSERT_EQ(CheckToken(env_, *token)->status, 200);
  auto revoked = RevokeToken(env_, *token);
  ASSERT_TRUE(revoked) << revoked.error().Text();
  auto after = CheckToken(env_, *token);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->status, 401);
}

// nginx offers h2 and http/1.1 by ALPN; the plugin's transport must cope with
// both. Python's ssl module offers one of them and says what nginx chose; over
// http/1.1 it also sends a request.
TEST_F(KeystoneFixtureTest, NginxNegotiatesHttp2AndHttp11) {
  constexpr const char* kOffer = R"(
import socket, ssl, sys
host, port, ca, offer = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=ca)
context.set_alpn_protocols([offer])
with socket.create_connection((host, port)) as raw:
    with context.wrap_socket(raw, server_hostname=host) as tls:
        chosen = tls.selected_alpn_protocol()
        status = ""
        if chosen == "http/1.1":
            tls.sendall(b"GET /v3 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            status = tls.recv(4096).split(b"\r\n", 1)[0].decode()
        print(chosen, status, end="")
)";
  struct Case {
    const char* offer;
    const char* want;
  } cases[] = {{"h2", "h2 "}, {"http/1.1", "http/1.1 HTTP/1.1 200 OK"}};
  auto port = env_.keystone_url.substr(env_.keystone_url.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    auto run = RunProcess({"python3", "-c", kOffer, "localhost", port, env_.ca_file, c.offer});
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, c.want);
  }
}

TEST_F(KeystoneFixtureTest, AdminHelperAddsAUserWithARoleOnANewProject) {
  ASSERT_TRUE(KeystoneAdmin(env_, {"project", "fixture-gamma"}));
  ASSERT_TRUE(KeystoneAdmin(env_, {"user", "fixture-alice", "alice-pw"}));
  ASSERT_TRUE(KeystoneAdmin(env_, {"grant", "fixture-alice", "fixture-gamma", "member"}));
  // A grant (also a repeated one) records a revocation event, and Keystone
  // revokes every token of the same second: sign in after that second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto token = IssueToken(env_, "fixture-alice", "alice-pw", "fixture-gamma");
  ASSERT_TRUE(token) << token.error().Text();
  auto scope = TokenProject(env_, *token);
  ASSERT_TRUE(scope) << scope.error().Text();
  EXPECT_EQ(scope->name, "fixture-gamma");

  auto unknown = KeystoneAdmin(env_, {"grant", "fixture-alice", "fixture-gamma", "no-such-role"});
  EXPECT_FALSE(unknown);
}

// The running fixture holds its port; a second server must not start beside it
// (nor disturb it), and the message must say what is wrong.
TEST_F(KeystoneFixtureTest, StartOnATakenPortFailsClearly) {
  TempHome scratch;
  auto port = env_.keystone_url.substr(env_.keystone_url.rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  auto run = RunProcess({"bash", env_.fixtures_dir + "/keystone-fixture.sh", "start",
                         scratch.Path() + "/state", port});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_NE(run->exit_code, 0);
  EXPECT_NE(run->err.find("port " + port + " on 127.0.0.1 is already taken"), std::string::npos)
      << run->err;
  auto check = CheckToken(env_, "still-answering");
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->status, 401);
}

}  // namespace
}  // namespace test_support
