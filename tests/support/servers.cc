/*
 * Runs loopback servers and proxies whose behaviour tests can steer and inspect. ConnectProxy,
 * SocksProxy and RecordingTlsServer share one pattern: an Acceptor takes connections and hands
 * each to the owner's Serve on its own thread, which wraps the socket in a Side and so reads plain
 * or TLS traffic alike. The proxies then dial loopback and let Pump carry the bytes.
 * OneAtATimeServer runs its own single thread instead. What clients sent is recorded under a mutex
 * before the answer goes out, and destructors shut sockets down to wake blocked threads, join
 * them, then close.
 */
#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <stdexcept>

namespace test_support {

namespace {

// Presents `cert` and its chain on this handshake; 1 on success, as a
// certificate callback answers.
int UseCert(SSL* ssl, const TestCert& cert) {
  // The stack only borrows the certificates. SSL_use_cert_and_key takes its own references, so
  // sk_X509_free below releases the stack and leaves the certificates to `cert`. The final 1 lets
  // the call replace a certificate already set on this SSL.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& ca : cert.chain) sk_X509_push(chain, ca.get());
  const int ok = SSL_use_cert_and_key(ssl, cert.cert.get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);
  return ok;
}

// Listens on 127.0.0.1:port (0: a free port) and sets `port` to the port taken.
int ListenLoopback(int requested, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // cpp-httplib listens with SO_REUSEPORT, so the connections its servers
  // leave in TIME_WAIT on a fixed port only let a socket with it bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(requested));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback port " + std::to_string(requested));
  }
  // With port 0 the kernel chose the port during bind, so it has to be read back from the socket.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Returns a connected socket that the caller must hand on or close, or -1. The port stays text
// because it may come straight from a request; text that does not resolve as a port ends in -1
// like a refused connection.
int DialLoopback(const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// One end of a proxied connection: a socket, with TLS over it when ssl is set.
struct Side {
  // Side owns neither member: copies and temporaries can go away while the socket stays open and
  // the SSL alive.
  int fd = -1;
  SSL* ssl = nullptr;

  // A result of 0 or less means the stream ended or failed; callers treat both as the end.
  ssize_t Read(char* buf, std::size_t n) const {
    return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : read(fd, buf, n);
  }
  // Loops because one write may take only part of the data; false means the peer can no longer be
  // written to.
  bool Write(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                       : write(fd, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Decrypted bytes that wait in OpenSSL, which poll cannot see.
  bool Buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
};

// Exactly n bytes, or fewer when the peer closes first.
std::string ReadExact(const Side& side, std::size_t n);

// One byte read as a length; 0 when the peer closes.
std::size_t ReadLength(const Side& side) {
  // The cast keeps lengths above 127 positive: byte 0xC8 gives 200, where a signed char would give
  // -56.
  const std::string byte = ReadExact(side, 1);
  return byte.empty() ? 0 : static_cast<unsigned char>(byte[0]);
}

std::string ReadExact(const Side& side, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A single read returns whatever has arrived, so a field split over several segments needs more
  // than one.
  while (got < n) {
    const ssize_t r = side.Read(out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cuts off the unfilled tail, so callers can detect an early close by comparing the size with n.
  out.resize(got);
  return out;
}

// A request head up to and including its blank line, read byte by byte so
// that nothing after it is taken; "" when the peer closes first.
std::string ReadHead(const Side& side) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // A head cut short by a close is dropped whole, so a non-empty result always holds the blank
    // line that OriginForm relies on.
    if (side.Read(&c, 1) != 1) return "";
    head += c;
  }
  return head;
}

// Copies bytes between a client and its upstream until one side closes.
// While `frozen` is set nothing moves, as on a connection that went dead
// without closing.
void Pump(const Side& client, int upstream, const std::atomic<bool>& frozen,
          const Acceptor& acceptor) {
  char buf[16384];
  for (;;) {
    // Checked on each round, before the frozen branch, so that a frozen tunnel still ends when the
    // Acceptor is being destroyed and joins its workers.
    if (acceptor.stopping()) return;
    if (frozen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd fds[2] = {{client.fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    // Bytes already decrypted would not wake poll, so it is skipped while some remain. Both
    // revents then stay 0, and this round reads the client alone.
    if (!client.Buffered()) {
      // The 50 ms limit brings an idle tunnel back to the top of the loop, to notice stopping or
      // freezing.
      const int ready = poll(fds, 2, 50);
      if (ready < 0) return;
      if (ready == 0) continue;
    }
    // Hang-ups and errors count as readable, so that the following read reports the end and the
    // pump returns instead of spinning.
    const auto readable = [](const pollfd& p) {
      return (p.revents & (POLLIN | POLLHUP | POLLERR));
    };
    if (client.Buffered() || readable(fds[0])) {
      const ssize_t n = client.Read(buf, sizeof buf);
      if (n <= 0) return;
      if (write(upstream, buf, static_cast<std::size_t>(n)) != n) return;
    }
    if (readable(fds[1])) {
      const ssize_t n = read(upstream, buf, sizeof buf);
      if (n <= 0 || !client.Write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The context carries no certificate yet: NewServerContext adds a fixed one, while the servers
// that choose one per handshake install a callback.
std::shared_ptr<SSL_CTX> ServerContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // Every connection makes a full handshake, so that each one shows its
  // certificate.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // In TLS 1.3 SSL_OP_NO_TICKET still allows stateful tickets, so their number is set to 0 as
  // well. Turning the cache off covers resumption by session ID in older versions.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// "CONNECT host:port HTTP/1.1" -> "host:port"; "" for another request.
std::string ConnectTarget(const std::string& head) {
  if (!head.starts_with("CONNECT ")) return "";
  // The target starts at index 8, after "CONNECT ". For "CONNECT localhost:443 HTTP/1.1" the next
  // space is at 21, so 13 characters are taken: "localhost:443".
  const auto end = head.find(' ', 8);
  return end == std::string::npos ? "" : head.substr(8, end - 8);
}

// A colon inside brackets belongs to an IPv6 address, not to a port: "[::1]:8443" gives "8443",
// while "[::1]" has its last colon before the bracket and gives the fallback.
std::string PortOf(const std::string& authority, const char* fallback) {
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) {
    return fallback;
  }
  return authority.substr(colon + 1);
}

// "GET http://host:port/path HTTP/1.1" and its header lines -> the same
// request in origin form, asking the server to close after its answer.
// Sets `port` to the port of the absolute URL.
std::string OriginForm(const std::string& head, std::string& port) {
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // Fewer than two spaces means there is no method, URL and version to separate; the empty result
  // makes Serve drop the request.
  if (first == std::string::npos || last == first) return "";
  const std::string url = line.substr(first + 1, last - first - 1);
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  const auto path_start = url.find('/', scheme_end + 3);
  const std::string authority = url.substr(scheme_end + 3, path_start - scheme_end - 3);
  port = PortOf(authority, "80");
  const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  std::string out = line.substr(0, first) + " " + path + line.substr(last) + "\r\n";
  // Walks the header lines up to the blank line, which ReadHead guarantees. Connection and Proxy-
  // fields concern the hop to the proxy and are left out; the closing header added at the end
  // makes the upstream finish after one answer, which ends the pump.
  std::string_view rest = std::string_view(head).substr(line_end + 2);
  while (!rest.starts_with("\r\n")) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end + 2);
    if (!field.starts_with("Connection:") && !field.starts_with("Proxy-")) out += field;
    rest.remove_prefix(end + 2);
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

// Stores the port without binding it; Start() does that. The chain is added to the server's own
// context, which takes a reference to each certificate.
RunningServer::RunningServer(const TestCert& cert, int port)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get())),
      tls_(true),
      port_(port) {
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*server_).ssl_context();
  for (const auto& ca : cert.chain) SSL_CTX_add1_chain_cert(ctx, ca.get());
}

RunningServer::RunningServer() : server_(std::make_unique<httplib::Server>()) {}

RunningServer::~RunningServer() { Stop(); }

// Binding happens on the calling thread, so a failure throws here and port() is valid on return.
// The wait for is_running() ensures that a Stop() right afterwards finds a running server.
void RunningServer::Start() {
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("bind test server");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void RunningServer::Stop() {
  // Covers a server that was never started and a second Stop(), such as the destructor's after an
  // explicit call.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string RunningServer::Url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

// The thread starts last, in the body, when the listener, the callback and the members that
// AcceptLoop uses are all ready.
Acceptor::Acceptor(int port, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = ListenLoopback(port, port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Shutting the listener down wakes accept4, and joining that thread means no
// new workers appear. Shutting the sockets down then wakes workers blocked in reads. They are
// joined outside the lock, because a worker may still need it in Track(), and descriptors are
// closed last, when no thread can use them. Serve callbacks must therefore never close their
// socket themselves.
Acceptor::~Acceptor() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  for (int s : sockets_) close(s);
}

// Takes ownership of fd. The destructor sets stopping_ before it goes through sockets_ under the
// lock, so a socket added too late for that pass is shut down here, and its worker cannot block
// the join.
void Acceptor::Track(int fd) {
  std::lock_guard lock(mu_);
  sockets_.push_back(fd);
  if (stopping_) shutdown(fd, SHUT_RDWR);
}

void Acceptor::AcceptLoop() {
  while (!stopping_) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Workers call Track() concurrently, so both lists change under the lock.
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    workers_.emplace_back([this, client] { serve_(client); });
  }
}

std::shared_ptr<SSL_CTX> NewServerContext(const TestCert& cert) {
  auto ctx = ServerContext();
  SSL_CTX_use_certificate(ctx.get(), cert.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get());
  for (const auto& ca : cert.chain) SSL_CTX_add1_chain_cert(ctx.get(), ca.get());
  return ctx;
}

ConnectProxy::ConnectProxy(const TestCert* tls) {
  // The context must exist before the Acceptor does, since Serve reads tls_ as soon as a client
  // connects.
  if (tls != nullptr) tls_ = NewServerContext(*tls);
  acceptor_ = std::make_unique<Acceptor>(0, [this](int fd) { Serve(fd); });
}

ConnectProxy::~ConnectProxy() { acceptor_.reset(); }

std::string ConnectProxy::Url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

// Handles one client on an Acceptor worker: optional TLS handshake, one request head, then a
// tunnel or a forwarded request. The SSL is freed on return, but the socket stays open until the
// Acceptor closes it.
void ConnectProxy::Serve(int client) {
  Side side{client, nullptr};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_.get()));
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) != 1) return;
    side.ssl = ssl.get();
  }
  const std::string head = ReadHead(side);
  if (head.empty()) return;
  const std::string target = ConnectTarget(head);
  std::string port;
  std::string forward;
  if (target.empty()) {
    forward = OriginForm(head, port);
    if (forward.empty()) return;
  } else {
    port = PortOf(target, "443");
  }
  // Every connection ends on loopback, whatever name it was asked for, so
  // that tests can use names that only the proxy "resolves".
  const int upstream = DialLoopback(port);
  {
    std::lock_guard lock(mu_);
    // Recorded before any reply, so a client that has its answer can already be seen in heads()
    // and targets(), even when the dial failed.
    heads_.push_back(head);
    if (!target.empty()) targets_.push_back(target);
  }
  if (upstream < 0) {
    (void)side.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  acceptor_->Track(upstream);
  // A CONNECT client waits for the 200 before it sends more; for other requests the rewritten head
  // goes upstream and the server's own answer flows back through Pump.
  const bool started = target.empty() ? write(upstream, forward.data(), forward.size()) ==
                                            static_cast<ssize_t>(forward.size())
                                      : side.Write("HTTP/1.1 200 Connection established\r\n\r\n");
  if (started) Pump(side, upstream, frozen_, *acceptor_);
  // Shutdown tells both peers at once that the connection is over, while the descriptors remain
  // the Acceptor's to close.
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
}

SocksProxy::SocksProxy(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  acceptor_ = std::make_unique<Acceptor>(0, [this](int fd) { Serve(fd); });
}

SocksProxy::~SocksProxy() { acceptor_.reset(); }

std::vector<std::string> SocksProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

// Runs the SOCKS5 method negotiation and, when a user name is set, the password exchange. True
// means the client may send its request next.
bool SocksProxy::Authenticated(int client) {
  const Side side{client, nullptr};
  const std::string greeting = ReadExact(side, 2);
  if (greeting.size() != 2 || greeting[0] != 5) return false;
  const std::string methods = ReadExact(side, static_cast<unsigned char>(greeting[1]));
  // Method 0x00 is no authentication and 0x02 is user name and password. A client that does not
  // offer the wanted one gets 0xff, no acceptable method.
  const char wanted = user_.empty() ? 0x00 : 0x02;
  if (methods.find(wanted) == std::string::npos) {
    (void)side.Write(std::string{5, static_cast<char>(0xff)});
    return false;
  }
  // The braces matter: they build the two bytes 5 and `wanted`, where parentheses would repeat
  // `wanted` five times.
  if (!side.Write(std::string{5, wanted})) return false;
  if (user_.empty()) return true;
  const std::string version_and_length = ReadExact(side, 2);
  if (version_and_length.size() != 2) return false;
  const std::string user = ReadExact(side, static_cast<unsigned char>(version_and_length[1]));
  const std::string password = ReadExact(side, ReadLength(side));
  const bool ok = user == user_ && password == password_;
  // The client is told the outcome either way, 0 for success and 1 for failure, before a failed
  // login ends the connection.
  return side.Write(std::string{1, static_cast<char>(ok ? 0 : 1)}) && ok;
}

void SocksProxy::Serve(int client) {
  if (!Authenticated(client)) return;
  const Side side{client, nullptr};
  const std::string head = ReadExact(side, 4);
  // The four bytes are version, command, reserved and address type. Only command 1, CONNECT, is
  // served, with an IPv4 address (type 1) or a length-prefixed host name (type 3).
  if (head.size() != 4 || head[1] != 1) return;
  std::string host;
  if (head[3] == 1) {
    const std::string ip = ReadExact(side, 4);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, ip.data(), text, sizeof text);
    host = text;
  } else if (head[3] == 3) {
    host = ReadExact(side, ReadLength(side));
  } else {
    return;
  }
  const std::string port_bytes = ReadExact(side, 2);
  if (port_bytes.size() != 2) return;
  // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443. The host is recorded
  // but plays no part in the dial.
  const int port =
      static_cast<unsigned char>(port_bytes[0]) << 8 | static_cast<unsigned char>(port_bytes[1]);
  const int upstream = DialLoopback(std::to_string(port));
  {
    std::lock_guard lock(mu_);
    targets_.push_back(host + ":" + std::to_string(port));
  }
  if (upstream < 0) {
    (void)side.Write(std::string{5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
    return;
  }
  acceptor_->Track(upstream);
  if (side.Write(std::string{5, 0, 0, 1, 127, 0, 0, 1, 0, 0})) {
    Pump(side, upstream, frozen_, *acceptor_);
  }
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
}

RecordingTlsServer::RecordingTlsServer(CertFor cert_for, int port, bool terminate_connect)
    : cert_for_(std::move(cert_for)), terminate_connect_(terminate_connect), ctx_(ServerContext()) {
  SSL_CTX_set_cert_cb(ctx_.get(), &RecordingTlsServer::ChooseCert, this);
  acceptor_ = std::make_unique<Acceptor>(port, [this](int fd) { Serve(fd); });
}

RecordingTlsServer::~RecordingTlsServer() { acceptor_.reset(); }

std::string RecordingTlsServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> RecordingTlsServer::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

// OpenSSL calls this during SSL_accept on a worker thread. The atomic counter gives each handshake
// its own number, but handshakes may overlap, so cert_for_ must bear concurrent calls. A handshake
// the client later rejects has already been counted.
int RecordingTlsServer::ChooseCert(SSL* ssl, void* arg) {
  auto* self = static_cast<RecordingTlsServer*>(arg);
  return UseCert(ssl, self->cert_for_(self->handshakes_++));
}

void RecordingTlsServer::Serve(int fd) {
  if (terminate_connect_) {
    // The client's TLS handshake follows the CONNECT head on the same socket, so ReadHead must not
    // take a byte beyond the blank line.
    const std::string head = ReadHead(Side{fd, nullptr});
    if (ConnectTarget(head).empty()) return;
    {
      std::lock_guard lock(mu_);
      connects_.push_back(head);
    }
    if (!Side{fd, nullptr}.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  const Side side{fd, ssl.get()};
  std::string seen;
  std::size_t answered = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = side.Read(buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // Sends one 401 per blank line, even if several heads arrive in one read or one is split over
    // two. `answered` marks where the search resumes: a blank line at 14 moves it to 18. Body
    // bytes are not skipped; they count as the start of the next head.
    for (auto end = seen.find("\r\n\r\n", answered); end != std::string::npos;
         end = seen.find("\r\n\r\n", answered)) {
      answered = end + 4;
      if (!side.Write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")) return;
    }
  }
  shutdown(fd, SHUT_RDWR);
}

OneAtATimeServer::OneAtATimeServer(CertFor cert_for, std::string answer, bool newest_first,
                                   int first_batch)
    : cert_for_(std::move(cert_for)),
      answer_(std::move(answer)),
      newest_first_(newest_first),
      first_batch_(first_batch),
      ctx_(ServerContext()) {
  SSL_CTX_set_cert_cb(ctx_.get(), &OneAtATimeServer::ChooseCert, this);
  listener_ = ListenLoopback(0, port_);
  thread_ = std::thread([this] { Run(); });
}

OneAtATimeServer::~OneAtATimeServer() {
  // Set before current_ is read, while Run() stores current_ before it checks stopping_. Whichever
  // comes first, the connection is either shut down here or not served, so the join does not wait
  // on a client.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  if (const int fd = current_; fd >= 0) shutdown(fd, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::string OneAtATimeServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int OneAtATimeServer::ChooseCert(SSL* ssl, void* arg) {
  auto* self = static_cast<OneAtATimeServer*>(arg);
  return UseCert(ssl, self->cert_for_(self->handshakes_++));
}

void OneAtATimeServer::Run() {
  std::deque<int> waiting;
  bool first = true;
  while (!stopping_) {
    // Takes in every connection that is waiting; blocks only when none is,
    // or before the first, until the first batch is in.
    for (;;) {
      // With first_batch_ 3 and two connections waiting, poll blocks for the third; later rounds
      // block only when the queue is empty.
      const bool block =
          waiting.empty() || (first && static_cast<int>(waiting.size()) < first_batch_);
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, block ? -1 : 0) <= 0 || stopping_) break;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      waiting.push_back(fd);
    }
    if (stopping_ || waiting.empty()) break;
    first = false;
    // The queue was refilled just before, so the newest may be a connection that arrived while the
    // previous one was being served.
    const int fd = newest_first_ ? waiting.back() : waiting.front();
    if (newest_first_) {
      waiting.pop_back();
    } else {
      waiting.pop_front();
    }
    current_ = fd;
    if (!stopping_) Serve(fd);
    // Cleared before the close, after which the same number may belong to another socket.
    current_ = -1;
    close(fd);
    // Counts connections whose handshake failed too, and only after the socket is closed.
    ++served_;
  }
  for (const int fd : waiting) close(fd);
}

void OneAtATimeServer::Serve(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  const Side side{fd, ssl.get()};
  for (;;) {
    const std::string head = ReadHead(side);
    if (head.empty()) return;
    std::size_t length = 0;
    // The 18 skips "\r\nContent-Length: ", and strtoul stops at the line's end. Without the header
    // the length stays 0 and ReadExact returns at once.
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 18, nullptr, 10);
    }
    const std::string body = ReadExact(side, length);
    {
      std::lock_guard lock(mu_);
      received_ += head + body;
    }
    // The connection stays open for further requests, so answer_ must mark its own end for the
    // client.
    if (!side.Write(answer_)) return;
  }
}

// port_ is declared before fd_, so its default 0 is set before ListenLoopback writes the real port
// into it; the other order would overwrite that port.
SilentListener::SilentListener(int port) : fd_(ListenLoopback(port, port_)) {}

}  // namespace test_support
