/*
 * Gives network tests loopback servers, and helpers that undo their effect when destroyed.
 * ConnectProxy runs one accept thread and a worker per client; a worker reads the request head,
 * dials the port, records the target, answers, then copies bytes until a side ends. The proxy's
 * threads share lists guarded by mu_, and the descriptors in them stay open until the destructor
 * has joined those threads. A RunningServer made without a port knows its port only after Start().
 */
#include "platform/net/testing/servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace platform::net::testing {

namespace {

int ListenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    throw std::runtime_error("listen on loopback");
  }
  // The zeroed sin_port let the kernel pick a free port, so the number has to be read back from
  // the socket.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

// Copies bytes between two sockets until one side closes.
void Pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hangup or error also leads to the read, whose result of 0 or -1 then ends the tunnel.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      if (write(i == 0 ? b : a, buf, static_cast<std::size_t>(n)) != n) return;
    }
  }
}

}  // namespace

RunningServer::RunningServer(const TestCert& cert, int port)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get())),
      tls_(true),
      port_(port) {}

RunningServer::RunningServer() : server_(std::make_unique<httplib::Server>()) {}

RunningServer::~RunningServer() { Stop(); }

void RunningServer::Start() {
  if (port_ == 0) {
    // The port picked is stored, so a URL built after Start() carries the real number.
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("bind test server");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void RunningServer::Stop() {
  // Makes a second call, or one before Start(), do nothing; the destructor relies on this after an
  // explicit Stop().
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string RunningServer::Url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

ConnectProxy::ConnectProxy() {
  listener_ = ListenLoopback(port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // The order matters: shutting down the listener wakes the blocked accept4, and once the acceptor
  // is joined no client or worker can be added to the lists.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
    // Moved out so that the joins run without mu_, which a worker still needs to record its
    // target.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Closed only after the joins: a number freed earlier could be reused while a worker still reads
  // from it.
  for (int s : sockets_) close(s);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void ConnectProxy::Serve(int client) {
  std::string head;
  // One byte at a time, so that nothing after the blank line is consumed: those bytes belong to
  // the tunnel.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
  // "CONNECT host:port HTTP/1.1"
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (!head.starts_with("CONNECT ") || second_space == std::string::npos) return;
  // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so 13 characters from 8 on
  // give "localhost:443".
  const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  // Every tunnel ends on loopback, whatever name it was asked for, so that
  // tests can use names that only the proxy "resolves".
  const auto colon = target.rfind(':');
  const int upstream = Dial("127.0.0.1", target.substr(colon + 1));
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, and also when the dial failed, so a client that has its
    // answer finds its target in targets().
    targets_.push_back(target);
    if (upstream >= 0) sockets_.push_back(upstream);
  }
  const std::string answer = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  if (write(client, answer.data(), answer.size()) > 0 && upstream >= 0) Pump(client, upstream);
  // Only shut down here; the destructor closes both, since they are still listed in sockets_.
  shutdown(client, SHUT_RDWR);
  if (upstream >= 0) shutdown(upstream, SHUT_RDWR);
}

SilentListener::SilentListener() { fd_ = ListenLoopback(port_); }

SilentListener::~SilentListener() { close(fd_); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // Copied before the variable changes, as setenv or unsetenv may invalidate the pointer from
    // getenv.
    old_ = old;
  }
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "veltra-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is taken from templ afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace platform::net::testing
