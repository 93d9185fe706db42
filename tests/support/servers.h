#pragma once

// Small servers on 127.0.0.1 for tests: HTTPS and HTTP servers (cpp-httplib),
// an HTTP proxy, a TLS peer that records what clients hand it, and a listener
// that never answers.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "tests/support/certs.h"

namespace test_support {

// Runs a cpp-httplib server on its own thread: handlers are registered on
// server() before Start(); the destructor stops and joins.
class RunningServer {
 public:
  // HTTPS with `cert`, presenting its chain; port 0 picks a free port.
  explicit RunningServer(const TestCert& cert, int port = 0);
  // Plain HTTP.
  RunningServer();
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  httplib::Server& server() { return *server_; }
  void Start();
  void Stop();
  int port() const { return port_; }
  // "https://localhost:PORT" (or http://), or with another host name.
  std::string Url(const std::string& host = "localhost") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A server TLS context that presents `cert` with its chain and makes every
// handshake a full one (no session tickets, no session cache).
std::shared_ptr<SSL_CTX> NewServerContext(const TestCert& cert);

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
// The destructor shuts every socket down and joins the threads.
class Acceptor {
 public:
  // Port 0 picks a free port.
  Acceptor(int port, std::function<void(int fd)> serve);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Another socket to shut down at the end (an upstream connection).
  void Track(int fd);

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> sockets_;          // Guarded by mu_.
  std::vector<std::thread> workers_;  // Guarded by mu_.
};

// An HTTP proxy that ends every connection on 127.0.0.1, at the port asked
// for, whatever host name was asked for. A CONNECT opens a tunnel; any other
// request (absolute form, "GET http://host:port/path") is passed on in origin
// form with "Connection: close". With a certificate it is an https:// proxy:
// clients speak TLS to it first.
class ConnectProxy {
 public:
  explicit ConnectProxy(const TestCert* tls = nullptr);
  ~ConnectProxy();
  int port() const { return acceptor_->port(); }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" for a TLS proxy.
  std::string Url() const;
  // The targets of the CONNECT requests seen so far ("localhost:443").
  std::vector<std::string> targets() const;
  // Every request head the proxy received, as it arrived.
  std::vector<std::string> heads() const;
  // From now on open tunnels pass nothing in either direction.
  void Freeze() { frozen_ = true; }

 private:
  void Serve(int client);

  std::shared_ptr<SSL_CTX> tls_;
  std::atomic<bool> frozen_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // Guarded by mu_.
  std::vector<std::string> heads_;    // Guarded by mu_.
  std::unique_ptr<Acceptor> acceptor_;
};

// A SOCKS5 proxy that ends every tunnel on 127.0.0.1, at the port asked for,
// whatever host was asked for. Given a user name, it requires it and the
// password (RFC 1929).
class SocksProxy {
 public:
  explicit SocksProxy(std::string user = "", std::string password = "");
  ~SocksProxy();
  std::string Url() const { return "socks5://127.0.0.1:" + std::to_string(acceptor_->port()); }
  // "host:port" of each tunnel asked for, as the client named it.
  std::vector<std::string> targets() const;

 private:
  void Serve(int client);
  bool Authenticated(int client);

  std::string user_;
  std::string password_;
  std::atomic<bool> frozen_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // Guarded by mu_.
  std::unique_ptr<Acceptor> acceptor_;
};

// A TLS peer that keeps every byte a client sends it after the handshake,
// decrypted, and answers each request head with a 401 and no body: it shows
// what a client handed it. The n-th handshake (from 0) presents
// cert_for(n) with its chain, always in full (no session resumption). With
// `terminate_connect` it plays an HTTP proxy that answers CONNECT with 200
// and then runs TLS itself instead of opening the tunnel.
class RecordingTlsServer {
 public:
  using CertFor = std::function<const TestCert&(int handshake)>;
  explicit RecordingTlsServer(CertFor cert_for, int port = 0, bool terminate_connect = false);
  ~RecordingTlsServer();
  int port() const { return acceptor_->port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The decrypted bytes of every connection, in order of arrival.
  std::string received() const;
  // The CONNECT request heads (with terminate_connect).
  std::vector<std::string> connects() const;
  int handshakes() const { return handshakes_; }

 private:
  void Serve(int fd);
  static int ChooseCert(SSL* ssl, void* arg);

  CertFor cert_for_;
  bool terminate_connect_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::string received_;               // Guarded by mu_.
  std::vector<std::string> connects_;  // Guarded by mu_.
  std::unique_ptr<Acceptor> acceptor_;
};

// A TLS server that takes one connection at a time, as simple servers do: it
// serves a connection until the client closes it, and only then accepts the
// next. Of the connections waiting it takes the oldest, or with
// `newest_first` the one that came last; before the first it waits until
// `first_batch` are waiting, so that a client's connections made together
// meet it in that order. The n-th handshake (from 0) presents cert_for(n)
// with its chain, always in full. Every request head (and its body, by
// Content-Length) is answered with `answer`, a whole HTTP/1.1 response.
class OneAtATimeServer {
 public:
  using CertFor = RecordingTlsServer::CertFor;
  OneAtATimeServer(CertFor cert_for, std::string answer, bool newest_first, int first_batch);
  ~OneAtATimeServer();
  int port() const { return port_; }
  // The decrypted bytes clients sent, in order of arrival.
  std::string received() const;
  int handshakes() const { return handshakes_; }
  // How many connections have been served to their end.
  int served() const { return served_; }

 private:
  void Run();
  void Serve(int fd);
  static int ChooseCert(SSL* ssl, void* arg);

  CertFor cert_for_;
  std::string answer_;
  bool newest_first_;
  int first_batch_;
  std::shared_ptr<SSL_CTX> ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> served_{0};
  std::atomic<int> current_{-1};  // the connection being served, for shutting down
  mutable std::mutex mu_;
  std::string received_;  // Guarded by mu_.
  std::thread thread_;
};

// A TCP listener that completes connections (through the kernel backlog) and
// never sends a byte: a TLS handshake against it never ends.
class SilentListener {
 public:
  // Port 0 picks a free port.
  explicit SilentListener(int port = 0);
  int port() const { return port_; }

 private:
  int port_ = 0;
  platform::UniqueFd fd_;
};

}  // namespace test_support
