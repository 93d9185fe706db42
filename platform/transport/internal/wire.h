#pragma once

// HTTP/1.1 and HTTP/2 exchanges over a Conn, for the transport.
// Internal to platform/transport.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"
#include "platform/transport/internal/conn.h"

namespace platform::transport::internal::wire {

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

// What one answer may cost. Everything in it is the server's to choose, so
// each has a bound.
struct Limits {
  // The whole answer (status, headers, body) has arrived by then, or the
  // request fails; nothing the server sends moves it. The caller sets it
  // when the request starts (the default has long passed).
  ConnClock::time_point deadline;
  std::size_t max_body_bytes = 16u << 20;
  // Interim (1xx) answers, the header and the trailers together.
  std::size_t max_header_bytes = 1u << 20;
};

// Interim answers (100 Continue, 103 Early Hints) taken before the final one.
inline constexpr int kMaxInterimAnswers = 5;

// The failures both framings report alike.
Error TimeoutError(bool headers_done);
Error HeadersTooLarge(std::size_t budget);
Error BodyTooLarge(std::size_t cap);
Error TooManyInterimAnswers();

struct Http1Result {
  nethttp::Response response;
  // The connection can carry another request: the answer was framed by its
  // length or chunks, unambiguously, and nothing followed it.
  bool reusable = false;
};

// Sends one HTTP/1.1 request and reads its answer. A failure before the first
// byte of the answer sets `*nothing_read`, so that a request on a
// connection the server had already closed can be sent again.
Result<Http1Result> Http1RoundTrip(Conn& conn, const Outgoing& out, const Limits& limits,
                                   bool* nothing_read);

// The connection's own check, apart from any request's deadline: a ping after
// `read_idle` without a frame, and the connection given up when the ping
// gets no answer within `ping_timeout`.
struct Http2Health {
  std::chrono::milliseconds read_idle{30000};  // zero: no health check
  std::chrono::milliseconds ping_timeout{15000};
};

// One HTTP/2 connection, used for one request at a time.
class Http2Session {
 public:
  static Result<std::unique_ptr<Http2Session>> Start(std::unique_ptr<Conn> conn,
                                                     const Http2Health& health);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  Result<nethttp::Response> RoundTrip(const Outgoing& out, const Limits& limits);
  // False once the server sent GOAWAY or the connection failed.
  bool Usable() const;
  // Whether the last request's answer had begun (its status had come).
  bool AnswerStarted() const;
  Conn& conn() { return *conn_; }

  struct State;

 private:
  Http2Session() = default;
  // Sends what is queued and reads until the stream closes.
  Status Await(const Limits& limits);

  Http2Health health_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::transport::internal::wire
