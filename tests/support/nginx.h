#pragma once

// nginx on a free loopback port for one test: TLS with the given certificate
// chain, HTTP/2 and HTTP/1.1 by ALPN, and the `location` blocks the test
// writes. Started by the constructor, stopped (by its own PID) by the
// destructor. Its access log names the protocol of every request.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace test_support {

class LoopbackNginx {
 public:
  // `locations` goes inside the server block; "$PORT" in it stands for the port.
  static platform::Result<std::unique_ptr<LoopbackNginx>> Start(const std::string& locations,
                                                                const std::string& chain_pem,
                                                                const std::string& key_pem);
  ~LoopbackNginx();
  LoopbackNginx(const LoopbackNginx&) = delete;
  LoopbackNginx& operator=(const LoopbackNginx&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "https://localhost:" + std::to_string(port_); }
  // "GET /path HTTP/2.0" per request so far.
  std::string AccessLog() const;
  // Whether a line of the access log holds `fragment`, waiting a few seconds
  // for it: nginx logs a request just after its answer has gone out.
  bool Logged(const std::string& fragment) const;

 private:
  LoopbackNginx() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
