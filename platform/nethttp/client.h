#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"
#include "platform/nethttp/url.h"

namespace platform::nethttp {

// A client follows at most this many redirects for one request.
inline constexpr std::size_t kMaxRedirects = 10;

// The rule for every client of this program: an https origin is never
// followed to anything but https, so that what was sent over TLS (a password,
// a token, a client secret) never goes on in clear. True when a request to
// `from` leads on to `to` (a redirect, or an endpoint a document names) that
// would leave https.
bool LeavesHttps(const URL& from, const URL& to);

// A request to `url`, parsed here once and shown in messages as written. A URL
// that does not parse fails in the words a Client uses for a failed request:
// `Get "<url>": parse "<url>": <cause>`.
Result<Request> NewRequest(std::string_view method, std::string_view url);

// Decides on one redirect hop. `req` is the request about to be sent and may be
// changed; `via` holds the requests already sent, first request first. An
// error refuses the hop and fails the whole request.
using CheckRedirectFunc = std::function<Status(Request* req, const std::vector<Request>& via)>;

// Sends requests through a RoundTripper and follows redirects (301, 302, 303,
// 307, 308 with a Location): after 301/302/303 a request other than GET or
// HEAD continues as a GET without a body; 307/308 repeat method and body. The
// first request's headers are carried over, except that Authorization, Cookie
// and Www-Authenticate are dropped on the way to another domain. A hop that
// LeavesHttps is refused before any other rule is asked. Any failure is
// an Error of the form `Post "https://host/path": <cause>`, of the cause's kind.
// A Client is itself a RoundTripper for code that sends through one: its
// answer is the one at the end of the redirects.
class Client : public RoundTripper {
 public:
  explicit Client(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}

  Result<Response> Do(const Request& request) const;
  Result<Response> RoundTrip(const Request& request) override { return Do(request); }

  // Runs before every hop; empty means every hop is allowed.
  CheckRedirectFunc check_redirect;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

}  // namespace platform::nethttp
