/*
 * Runs a real nginx as a child process for one test, with its files in a temporary directory of
 * its own. Start writes the certificate chain, the key and a generated configuration there, spawns
 * nginx and polls the port until a connect succeeds. The object takes over the directory and the
 * process as each comes into being, so an early return from Start cleans up through the
 * destructor. Tests learn what nginx served by rereading its access log.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"

extern char** environ;

namespace test_support {
namespace {

using namespace std::chrono_literals;

// A port that nothing holds right now.
int FreePort() {
  // The port in addr stays 0, so bind lets the kernel choose and getsockname reads the choice
  // back. The socket closes on return, which leaves the number for nginx to bind. If either call
  // fails, the result is 0.
  const platform::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.Get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

// Succeeds as soon as the kernel has a listening socket on the port; no TLS is spoken, and the
// probe closes on return.
bool Accepts(int port) {
  const platform::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.Get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Config(const std::string& dir, int port, const std::string& locations) {
  std::string body = locations;
  // The search resumes at the digits just inserted, which hold no "$", so the loop ends.
  for (auto at = body.find("$PORT"); at != std::string::npos; at = body.find("$PORT", at)) {
    body.replace(at, 5, std::to_string(port));
  }
  // As root, the worker would otherwise run as nobody, which cannot write here.
  const std::string user = geteuid() == 0 ? "user root;" : "";
  // Doubled braces come out as single ones. The location blocks go in as an argument, so fmt does
  // not parse their braces. With "daemon off" nginx stays in the spawned process, so pid_ is the
  // one to signal and wait for.
  return fmt::format(R"({user}
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format protocol '$request';
  access_log {dir}/access.log protocol;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {dir}/chain.pem;
    ssl_certificate_key {dir}/key.pem;
{body}
  }}
}}
)",
                     fmt::arg("user", user), fmt::arg("dir", dir), fmt::arg("port", port),
                     fmt::arg("body", body));
}

}  // namespace

platform::Result<std::unique_ptr<LoopbackNginx>> LoopbackNginx::Start(const std::string& locations,
                                                                      const std::string& chain_pem,
                                                                      const std::string& key_pem) {
  std::unique_ptr<LoopbackNginx> nginx(new LoopbackNginx());
  std::string templ = (std::filesystem::temp_directory_path() / "veltra-nginx-XXXXXX").string();
  // mkdtemp fills in the X's in place; dir_ is set only after it succeeds, so the destructor has
  // nothing to remove before that.
  if (mkdtemp(templ.data()) == nullptr)
    return platform::Fail(platform::ErrorKind::kIO, "mkdtemp failed");
  nginx->dir_ = templ;
  std::filesystem::create_directories(nginx->dir_ + "/tmp");
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // nginx starts.
  std::ofstream(nginx->dir_ + "/chain.pem") << chain_pem;
  std::ofstream(nginx->dir_ + "/key.pem") << key_pem;
  nginx->port_ = FreePort();
  const std::string conf = nginx->dir_ + "/nginx.conf";
  std::ofstream(conf) << Config(nginx->dir_, nginx->port_, locations);

  std::vector<std::string> argv = {"/usr/sbin/nginx",          "-p", nginx->dir_, "-e",
                                   nginx->dir_ + "/error.log", "-c", conf};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&nginx->pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    nginx->pid_ = -1;
    return platform::Fail(platform::ErrorKind::kOther, "cannot start nginx");
  }
  // 200 tries, 50 ms apart, give the 10 s of the message below.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(nginx->port_)) return nginx;
    if (waitpid(nginx->pid_, nullptr, WNOHANG) == nginx->pid_) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      nginx->pid_ = -1;
      return platform::Fail(platform::ErrorKind::kOther,
                            "nginx exited: " + ReadAll(nginx->dir_ + "/error.log"));
    }
    std::this_thread::sleep_for(50ms);
  }
  return platform::Fail(platform::ErrorKind::kTimeout, "nginx did not listen within 10 s");
}

LoopbackNginx::~LoopbackNginx() {
  // nginx is waited for before its directory goes, so it no longer writes there. The error_code
  // overload keeps a failed removal from throwing out of a destructor.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string LoopbackNginx::AccessLog() const { return ReadAll(dir_ + "/access.log"); }

bool LoopbackNginx::Logged(const std::string& fragment) const {
  // Up to 100 looks 50 ms apart, about 5 s, which a fragment that never appears costs in full.
  for (int i = 0; i < 100; ++i) {
    if (AccessLog().find(fragment) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace test_support
