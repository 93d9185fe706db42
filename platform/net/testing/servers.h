#pragma once

// Small servers on 127.0.0.1 for tests: HTTPS and HTTP servers (cpp-httplib),
// a CONNECT proxy, and a listener that never answers.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/testing/certs.h"

namespace platform::net::testing {

// Runs a cpp-httplib server on its own thread: handlers are registered on
// server() before Start(); the destructor stops and joins.
class RunningServer {
 public:
  // HTTPS with `cert`; port 0 picks a free port.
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

// An HTTP CONNECT proxy: it opens a tunnel to the requested port on 127.0.0.1,
// whatever host name was asked for, and copies bytes both ways. It records the
// targets it was asked for.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The targets of the CONNECT requests seen so far ("localhost:443").
  std::vector<std::string> targets() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;  // Guarded by mu_.
  std::vector<int> sockets_;          // Guarded by mu_.
  std::vector<std::thread> workers_;  // Guarded by mu_.
};

// A TCP listener that completes connections (through the kernel backlog) and
// never sends a byte: a TLS handshake against it never ends.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A scoped environment variable; the old value comes back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A temporary directory removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platform::net::testing
