// A Keystone that is down, silent, broken or not the one probed: every run
// ends within the transport's time limits with a message and a failure
// status, and leaves the kubeconfig as it was, in both modes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "tests/robustness/fault_server.h"
#include "tests/robustness/robust_support.h"

namespace robustness {
namespace {

using std::chrono::milliseconds;
using test_support::Describe;
using test_support::TempHome;
using Clock = std::chrono::steady_clock;

constexpr const char* kCachedToken = "cached-token-4b1d9e0c";
constexpr const char* kAuthFailed = "keystone authentication failed";
constexpr const char* kDialFailed = "Error in Dial ";

std::string FaultsUrl() { return fmt::format("https://localhost:{}/v3", VELTRA_FAULTS_PORT); }

enum class Mode { kCredential, kConfigureFresh, kConfigureExisting };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kCredential:
      return "credential mode";
    case Mode::kConfigureFresh:
      return "configure mode, no kubeconfig";
    case Mode::kConfigureExisting:
      return "configure mode, existing kubeconfig";
  }
  return "?";
}

// What a run gets beyond its home and CA file: a command in front of it and
// more environment.
struct Surroundings {
  std::vector<std::string> prefix;
  std::vector<test_support::EnvChange> env;
};

// One run of `plugin` in a fresh home against whatever serves `keystone_url`,
// checked for a clean failure: the status, the message on the mode's stream,
// nothing on standard output in credential mode, no secret anywhere, and the
// kubeconfig exactly as before (absent stays absent). Returns how long it took.
milliseconds ExpectCleanFailure(Mode mode, const std::string& plugin,
                                const std::string& keystone_url, const std::string& ca_file,
                                const std::vector<std::string>& message, milliseconds bound,
                                const Surroundings& around = {}) {
  SCOPED_TRACE(ModeName(mode));
  TempHome home;
  const std::string before =
      mode == Mode::kConfigureFresh ? "" : PluginKubeconfig(keystone_url, kCachedToken);
  if (!before.empty()) WriteFile(home.Kubeconfig(), before);
  const std::vector<std::string> args =
      mode == Mode::kCredential ? std::vector<std::string>{} : ConfigureArgs();

  auto env = RunEnv(home, ca_file);
  env.insert(env.end(), around.env.begin(), around.env.end());
  const auto start = Clock::now();
  const ProcessResult run = RunPlugin(plugin, args, env, around.prefix, bound);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

  EXPECT_FALSE(run.timed_out) << "still running after " << bound.count() << " ms";
  EXPECT_EQ(run.exit_code, 1) << Describe(run) << "\nout: " << run.out << "\nerr: " << run.err;
  const std::string& said = mode == Mode::kCredential ? run.err : run.out;
  for (const auto& part : message) {
    EXPECT_TRUE(Contains(said, part)) << "out: " << run.out << "\nerr: " << run.err;
  }
  if (mode == Mode::kCredential) {
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(KeepsSecrets(run.out + run.err, {"secret", kCachedToken}));
  if (before.empty()) {
    EXPECT_FALSE(std::filesystem::exists(home.Kubeconfig()));
  } else {
    EXPECT_EQ(ReadFile(home.Kubeconfig()), before);
  }
  std::cout << "  said: " << said;
  return took;
}

constexpr Mode kModes[] = {Mode::kCredential, Mode::kConfigureFresh, Mode::kConfigureExisting};

TEST(NetworkFaultsTest, EveryFaultFailsCleanlyInBothModes) {
  struct Case {
    Fault fault;
    const char* message;
    const char* detail;  // the cause, named on the same stream
    milliseconds bound;  // a run that takes longer counts as hung
  };
  const Case cases[] = {
      {Fault::kRefused, kDialFailed, "Connection refused", milliseconds(20000)},
      // The probe's TLS handshake limit is 10 s.
      {Fault::kSilentTcp, kDialFailed, "handshake timeout", milliseconds(20000)},
      {Fault::kStatus500, kAuthFailed, "status 500: err instance fault", milliseconds(20000)},
      {Fault::kStatus503, kAuthFailed, "status 503: err service unavailable", milliseconds(20000)},
      {Fault::kStatus429, kAuthFailed, "status 429: err too many request", milliseconds(20000)},
      // The reader names where the body stopped being JSON, never its text.
      {Fault::kHtml, kAuthFailed, "status 500: err json: invalid document at byte 0: syntax error",
       milliseconds(20000)},
      {Fault::kHugeBody, kAuthFailed,
       "status 500: err json: invalid document at byte 0: syntax error", milliseconds(30000)},
      {Fault::kDeepBody, kAuthFailed,
       "status 500: err json: invalid document at byte 10000: nested deeper than 10000 levels",
       milliseconds(30000)},
      {Fault::kBodyOverCap, kAuthFailed, "larger than 16777216 bytes", milliseconds(30000)},
      {Fault::kRedirectLoop, kAuthFailed, "stopped after 10 redirects", milliseconds(20000)},
      {Fault::kExpiredCert, kDialFailed, "certificate has expired", milliseconds(20000)},
      {Fault::kOtherHostCert, kDialFailed, "target host name 'localhost'", milliseconds(20000)},
      // The transport's handshake limit (10 s) ends each request; credential
      // mode makes two.
      {Fault::kStallAfterProbe, kAuthFailed, "handshake timeout", milliseconds(40000)},
      {Fault::kCertChanged, kAuthFailed, "not valid for target host name 'localhost'",
       milliseconds(20000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(FaultName(tc.fault));
    for (const Mode mode : kModes) {
      FaultServer server(tc.fault, VELTRA_FAULTS_PORT);
      const auto took = ExpectCleanFailure(mode, VELTRA_FAULTS_PLUGIN, FaultsUrl(), server.CaFile(),
                                           {tc.message, tc.detail}, tc.bound);
      std::cout << FaultName(tc.fault) << ", " << ModeName(mode) << ": " << took.count() << " ms\n";
      if (tc.fault == Fault::kCertChanged) {
        // The client met the switched server, and handed it nothing: no
        // request line, no token, no password.
        EXPECT_GE(server.Handshakes(), 2);
        EXPECT_TRUE(KeepsSecrets(server.Received(), {"POST ", "GET ", "secret", kCachedToken}));
        EXPECT_EQ(server.Received(), "");
      }
    }
  }
}

TEST(NetworkFaultsTest, AnUnresolvableNameFailsCleanly) {
  auto env = test_support::LoadFixtureEnv();
  ASSERT_TRUE(env) << env.error().Text();
  const std::string url = "https://keystone.veltra.invalid/v3";
  ExpectCleanFailure(Mode::kCredential, VELTRA_NOWHERE_PLUGIN, url, env->ca_file,
                     {kDialFailed, "lookup keystone.veltra.invalid: "}, milliseconds(40000));
  ExpectCleanFailure(Mode::kConfigureFresh, VELTRA_NOWHERE_PLUGIN, url, env->ca_file,
                     {kDialFailed, "lookup keystone.veltra.invalid: "}, milliseconds(40000));
  ExpectCleanFailure(Mode::kConfigureExisting, VELTRA_NOWHERE_PLUGIN, url, env->ca_file,
                     {kDialFailed, "lookup keystone.veltra.invalid: "}, milliseconds(40000));
}

// An HTTPS_PROXY that answers CONNECT and then terminates TLS itself, with a
// certificate for another name from the very intermediate CA that Keystone
// presented to the probe: the plugin must refuse it and hand it nothing. The
// Keystone name resolves to 127.0.0.1 through a hosts file of the run's own
// (a private mount namespace): loopback names are never proxied.
TEST(NetworkFaultsTest, ATerminatingProxyGetsNoPasswordAndNoToken) {
  using test_support::RecordingTlsServer;
  using test_support::TestCA;
  using test_support::TestCert;
  test_support::TempHome scratch;
  const std::string ca_file = scratch.Path() + "/ca.pem";
  const std::string hosts = scratch.Path() + "/hosts";
  TestCA ca("veltra proxy test CA");
  ca.WritePem(ca_file);
  WriteFile(hosts, "127.0.0.1 localhost\n127.0.0.1 keystone.veltra.test\n");
  const TestCert keystone = ca.Issue({"keystone.veltra.test"}, {});
  const TestCert evil = ca.Issue({"evil.example"}, {});
  RecordingTlsServer server([&](int) -> const TestCert& { return keystone; }, VELTRA_FAULTS_PORT);
  RecordingTlsServer proxy([&](int) -> const TestCert& { return evil; }, 0, true);

  const Surroundings around{
      {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts},
      {{"HTTPS_PROXY", proxy.Url()}}};
  const std::string url = fmt::format("https://keystone.veltra.test:{}/v3", VELTRA_FAULTS_PORT);
  for (const Mode mode : kModes) {
    ExpectCleanFailure(mode, VELTRA_NAMED_PLUGIN, url, ca_file,
                       {kAuthFailed, "not valid for target host name 'keystone.veltra.test'"},
                       milliseconds(20000), around);
  }
  // Every request went to the proxy, which saw its CONNECTs and nothing else.
  ASSERT_FALSE(proxy.connects().empty());
  EXPECT_TRUE(proxy.connects().front().starts_with(
      fmt::format("CONNECT keystone.veltra.test:{} HTTP/1.1\r\n", VELTRA_FAULTS_PORT)));
  EXPECT_TRUE(KeepsSecrets(proxy.received(), {"POST ", "GET ", "secret", kCachedToken}));
  EXPECT_EQ(proxy.received(), "");
  // Keystone itself met only the probes.
  EXPECT_EQ(server.received(), "");
  EXPECT_EQ(server.handshakes(), 3);
}

// A CA that the administrator's trust file rejects for server authentication
// (or trusts for client authentication only), while the certificate
// directory holds it plainly, as a CA added to the system's store is: the
// probe refuses the chain that ends at it, and the server gets nothing, no
// request, no password, no token.
TEST(NetworkFaultsTest, ARejectedCAGetsNoPasswordAndNoToken) {
  using test_support::WithTrustSettings;
  test_support::TempHome scratch;
  test_support::TestCA ca("veltra rejected test CA");
  const test_support::TestCert keystone = ca.IssueLocalhost();
  test_support::RecordingTlsServer server(
      [&](int) -> const test_support::TestCert& { return keystone; }, VELTRA_FAULTS_PORT);
  const std::string certs = scratch.Path() + "/certs";
  std::filesystem::create_directories(certs);
  WriteFile(certs + "/veltra-test-ca.pem", ca.pem());
  struct Case {
    const char* name;
    std::string trust_file;
  };
  const Case cases[] = {
      {"rejected for server authentication", WithTrustSettings(ca.pem(), {}, {NID_server_auth})},
      {"trusted for client authentication only",
       WithTrustSettings(ca.pem(), {NID_client_auth}, {})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string distrust = scratch.Path() + "/distrust.pem";
    WriteFile(distrust, tc.trust_file);
    for (const Mode mode : kModes) {
      ExpectCleanFailure(mode, VELTRA_FAULTS_PLUGIN, FaultsUrl(), distrust,
                         {kDialFailed, "certificate rejected"}, milliseconds(20000),
                         {{}, {{"SSL_CERT_DIR", certs}}});
    }
  }
  EXPECT_TRUE(KeepsSecrets(server.received(), {"POST ", "GET ", "secret", kCachedToken}));
  EXPECT_EQ(server.received(), "");
}

// A server that completes TLS and then never answers: the response limit
// (60 s) ends each request. Credential mode starts without a cached token so
// that one request, not two, waits; both modes run side by side.
TEST(NetworkFaultsTest, ASilentServerIsGivenUpAfterTheResponseLimit) {
  FaultServer server(Fault::kSilentHttp, VELTRA_FAULTS_PORT);
  const milliseconds bound(100000);
  const auto run_mode = [&](Mode mode) {
    SCOPED_TRACE(ModeName(mode));
    TempHome home;
    const std::string before = mode == Mode::kCredential ? PluginKubeconfig(FaultsUrl(), "") : "";
    if (!before.empty()) WriteFile(home.Kubeconfig(), before);
    const std::vector<std::string> args =
        mode == Mode::kCredential ? std::vector<std::string>{} : ConfigureArgs();
    const auto start = Clock::now();
    const ProcessResult run =
        RunPlugin(VELTRA_FAULTS_PLUGIN, args, RunEnv(home, server.CaFile()), {}, bound);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    std::cout << ModeName(mode) << ": " << took.count() << " ms\n";
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1) << Describe(run);
    const std::string& said = mode == Mode::kCredential ? run.err : run.out;
    EXPECT_TRUE(Contains(said, kAuthFailed)) << run.out << run.err;
    EXPECT_TRUE(Contains(said, "timeout awaiting response headers")) << run.out << run.err;
    EXPECT_EQ(ReadFile(home.Kubeconfig()).value_or(""), before);
  };
  auto credential = std::async(std::launch::async, run_mode, Mode::kCredential);
  run_mode(Mode::kConfigureFresh);
  credential.get();
  // Both requests reached the server: the wait was for an answer.
  EXPECT_EQ(server.Requests(), 2);
}

}  // namespace
}  // namespace robustness
