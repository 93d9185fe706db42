#pragma once

// HTTP/1.1 and HTTP/2 exchanges over a Conn, for the transport.
// Internal to platform/net.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/http.h"

namespace platform::net::wire {

// Header lines to send, in order, names as given.
using Fields = std::vector<std::pair<std::string, std::string>>;

// What one request puts on the wire, apart from the connection.
struct Outgoing {
  std::string method;
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as in the URL
  std::string target;     // origin form "/path?query", or the absolute URL for a proxy
  Fields fields;
  const std::optional<std::string>* body;  // points into the caller's request
};

struct Limits {
  std::chrono::milliseconds response_timeout{60000};
  std::size_t max_body_bytes = 16u << 20;
};

struct Http1Result {
  Response response;
  bool reusable = false;  // the connection can carry another request
};

// Sends one HTTP/1.1 request and reads its answer. A failure before the first
// byte of the answer sets `*nothing_read`, so that a request on a
// connection the server had already closed can be sent again.
Result<Http1Result> Http1RoundTrip(Conn& conn, const Outgoing& out, const Limits& limits,
                                   bool* nothing_read);

struct Http2Health {
  std::chrono::seconds read_idle{30};  // zero: no health check
  std::chrono::seconds ping_timeout{15};
};

// One HTTP/2 connection, used for one request at a time.
class Http2Session {
 public:
  static Result<std::unique_ptr<Http2Session>> Start(std::unique_ptr<Conn> conn,
                                                     const Http2Health& health);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  Result<Response> RoundTrip(const Outgoing& out, const Limits& limits);
  // False once the server sent GOAWAY or the connection failed.
  bool Usable() const;
  // Whether the last request's answer had begun (its status had come).
  bool AnswerStarted() const;
  Conn& conn() { return *conn_; }

  struct State;

 private:
  Http2Session() = default;
  Http2Health health_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::net::wire
