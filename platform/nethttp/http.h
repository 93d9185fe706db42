#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/nethttp/url.h"

namespace platform::nethttp {

// "x-auth-token" -> "X-Auth-Token": each hyphen-separated word gets a capital
// first letter and lower-case letters after it. A name holding a byte that may
// not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by canonical name, each name with its ordered list of values.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Appends a value to the name's list.
  void Add(std::string_view name, std::string value);
  // Replaces the name's list with the single value.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when the name has none.
  std::string Get(std::string_view name) const;
  // The name's list, or nullptr when the name is absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }

  const Map& entries() const { return values_; }
  bool empty() const { return values_.empty(); }
  bool operator==(const Header&) const = default;

 private:
  Map values_;
};

// The standard reason phrase of a status code ("Not Found" for 404), or ""
// for a code that has none.
std::string StatusText(int code);

struct Request {
  std::string method = "GET";
  // An absolute http(s) URL, parsed once by whoever makes the request.
  URL url;
  // The URL as its maker wrote it, shown in messages in place of the standard
  // form (url.String()) while it still parses to `url`.
  std::string url_text;
  Header header;
  std::optional<std::string> body;  // absent: the request has no body
};

struct Response {
  int status_code = 0;
  // The code and its reason phrase, e.g. "200 OK": from the status line over
  // HTTP/1.1, the code and StatusText over HTTP/2.
  std::string status;
  std::string proto;  // "HTTP/1.1" or "HTTP/2"
  Header header;
  std::string body;  // the whole body, already decompressed
  // Whether the TLS connection resumed an earlier session (an abbreviated
  // handshake); false for plain HTTP.
  bool tls_resumed = false;
};

// Sends one request and returns its response; a transport failure is an Error.
// A 4xx or 5xx answer is a response, not an error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;
};

}  // namespace platform::nethttp
