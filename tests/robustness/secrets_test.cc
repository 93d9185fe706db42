// The main flows with the logger at its highest verbosity: nothing the plugin
// or kubectl writes to standard error (nor a configure run's messages) holds
// the password or any token issued on the way, and every write leaves the
// kubeconfig owner-only.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/robustness/robust_support.h"
#include "tests/support/keystone.h"

namespace robustness {
namespace {

using test_support::Describe;
using test_support::TempHome;

using platform::UniqueFd;

// Passes TCP connections on to a port on loopback and keeps every byte the
// client sent: what the plugin wrote into its connection to Keystone.
class RecordingRelay {
 public:
  explicit RecordingRelay(int target_port) : target_port_(target_port) {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(0);
    socklen_t size = sizeof addr;
    if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.Get(), 16) != 0 ||
        getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "relay: cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  int Port() const { return port_; }
  std::string Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd ready{listener_.Get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      UniqueFd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.Valid()) continue;
      pumps_.emplace_back([this, fd = client.Release()] { Pump(UniqueFd(fd)); });
    }
  }

  // Copies both ways until either side closes or the relay stops.
  void Pump(UniqueFd client) {
    UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = Loopback(target_port_);
    if (connect(server.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    pollfd fds[2] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (side == 0) {
          std::lock_guard lock(mu_);
          sent_.append(buffer, static_cast<std::size_t>(n));
        }
        if (write(fds[1 - side].fd, buffer, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  int target_port_;
  int port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // Touched by the acceptor, then by the destructor.
  mutable std::mutex mu_;
  std::string sent_;  // Guarded by mu_.
};

int PortOf(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

class SecretsTest : public FixturePluginTest {
 protected:
  std::vector<test_support::EnvChange> Env() const {
    auto env = RunEnv(home_, env_.ca_file);
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", env_.plugin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return env;
  }

  // A plugin run whose standard error (and, outside credential mode, standard
  // output) is kept for the final check. A credential record's token is noted
  // as a secret.
  ProcessResult Plugin(const std::vector<std::string>& args) {
    auto run = RunPlugin(plugin_, args, Env());
    said_ += run.err;
    if (!args.empty()) said_ += run.out;
    if (args.empty() && run.exit_code == 0) tokens_.push_back(run.out);
    NoteStoredToken();
    return run;
  }

  ProcessResult Kubectl(std::vector<std::string> args) {
    auto run = RunPlugin("kubectl", args, Env());
    said_ += run.err;
    NoteStoredToken();
    return run;
  }

  // Every token that reached the kubeconfig is a secret; the file must stay
  // owner-only after every write.
  void NoteStoredToken() {
    const auto text = ReadFile(home_.Kubeconfig());
    if (!text) return;
    tokens_.push_back(StoredToken(*text));
    EXPECT_EQ(FileMode(home_.Kubeconfig()), 0600);
  }

  std::string Stored() { return StoredToken(ReadFile(home_.Kubeconfig()).value_or("")); }

  TempHome home_;
  std::string said_;
  std::vector<std::string> tokens_;
};

TEST_F(SecretsTest, NoFlowShowsThePasswordOrAToken) {
  // Configure, with a wrong password first.
  auto run = Plugin({"-user", "demo", "-password", "wrong!", "-project", "demo"});
  EXPECT_EQ(run.exit_code, 1) << Describe(run);
  run = Plugin(ConfigureArgs());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Credential mode with the cached token, directly and through kubectl.
  EXPECT_EQ(Plugin({}).exit_code, 0);
  EXPECT_EQ(Kubectl({"get", "namespaces"}).exit_code, 0);

  // A revoked token: a fresh sign-in.
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  EXPECT_EQ(Plugin({}).exit_code, 0);
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  EXPECT_EQ(Kubectl({"get", "namespaces"}).exit_code, 0);

  // A stored password that Keystone rejects.
  const std::string good = ReadFile(home_.Kubeconfig()).value_or("");
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  std::string wrong = good;
  const auto at = wrong.find("value: secret");
  ASSERT_NE(at, std::string::npos);
  wrong.replace(at, 13, "value: wrong!");
  WriteFile(home_.Kubeconfig(), wrong);
  EXPECT_EQ(Plugin({}).exit_code, 1);
  EXPECT_NE(Kubectl({"get", "namespaces"}).exit_code, 0);
  WriteFile(home_.Kubeconfig(), good);

  // A project switch through the current context.
  const std::string context = "beta@ondaria.test";
  ASSERT_EQ(Kubectl({"config", "set-context", context, "--cluster", "ondaria.test", "--user",
                     "openstack"})
                .exit_code,
            0);
  ASSERT_EQ(Kubectl({"config", "use-context", context}).exit_code, 0);
  run = Kubectl({"get", "namespaces"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(test_support::TokenProject(env_, Stored()));

  std::vector<std::string> secrets = {"secret", "wrong!"};
  for (const auto& token : tokens_) {
    if (token.empty()) continue;
    // A record line carries its token inside; the token itself is what counts.
    const auto open = token.find("\"token\":\"");
    secrets.push_back(open == std::string::npos
                          ? token
                          : token.substr(open + 9, token.find('"', open + 9) - open - 9));
  }
  EXPECT_GE(secrets.size(), 5u);
  EXPECT_FALSE(said_.empty());
  EXPECT_TRUE(KeepsSecrets(said_, secrets));
}

// A run whose standard output is closed or cannot take the credential fails,
// and the credential goes nowhere else: a closed standard output is not taken
// over by the connection to Keystone, which would carry the token in clear.
TEST_F(SecretsTest, ACredentialThatCannotBeWrittenFailsAndGoesNowhereElse) {
  auto token = test_support::IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(token) << token.error().Text();
  RecordingRelay relay(PortOf(env_.keystone_url));
  WriteFile(home_.Kubeconfig(),
            PluginKubeconfig(fmt::format("https://localhost:{}/v3", relay.Port()), *token));
  const std::pair<const char*, const char*> outputs[] = {
      {"closed", "exec \"$0\" \"$@\" >&-"},
      {"full", "exec \"$0\" \"$@\" >/dev/full"},
  };
  for (const auto& [name, script] : outputs) {
    SCOPED_TRACE(std::string("standard output ") + name);
    const auto run = RunPlugin(plugin_, {}, Env(), {"sh", "-c", script});
    EXPECT_EQ(run.exit_code, 1) << Describe(run) << "\nerr: " << run.err;
    EXPECT_FALSE(Contains(run.err, *token));
  }
  const std::string sent = relay.Sent();
  EXPECT_FALSE(sent.empty()) << "the runs never reached Keystone through the relay";
  EXPECT_FALSE(Contains(sent, *token)) << "the credential went into the connection to Keystone";
}

}  // namespace
}  // namespace robustness
