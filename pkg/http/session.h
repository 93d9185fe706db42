#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/document.h"
#include "platform/nethttp/client.h"
#include "platform/nethttp/http.h"
#include "platform/nethttp/url.h"

namespace http {

using Header = platform::nethttp::Header;
// Query parameters: each name with its list of values.
using Params = platform::nethttp::Values;

// The error of every session operation: the HTTP status of the response, or 500
// for a failure that left no usable response (building the request, the
// transport, JSON encoding or decoding). Its kind is what callers decide on:
// the kind of the failure that left no response, or the status's own
// (401: kUnauthenticated, 403: kPermission, 404: kNotFound, 413: kTooLarge,
// 429: kOther, another 4xx: kInvalidInput, any other status: kOther).
struct [[nodiscard]] Error {
  std::int64_t StatusCode = 0;
  std::string Message;
  platform::ErrorKind Kind = platform::ErrorKind::kOther;

  // "status 404: err not found"
  std::string Text() const;
  bool Is(platform::ErrorKind kind) const { return Kind == kind; }
  bool operator==(const Error&) const = default;
};

// What one exchange gives: a response, an Error, or both (an error status comes
// with its response).
struct [[nodiscard]] Reply {
  std::optional<platform::nethttp::Response> response;
  std::optional<Error> error;
};

// Encodes a request body record as JSON.
using JSONEncoder = std::function<platform::Result<std::string>()>;
// Reads a decoded response body into the caller's record.
using JSONDecoder = std::function<platform::Status(platform::json::Value)>;

// The redirect rule of every session: a hop keeps the first request's
// Authorization only on the same host and port. Going elsewhere also drops
// X-Auth-Token and X-Subject-Token. (A hop from https to anything else never
// gets here: the HTTP client refuses it, so that neither a password body nor
// a token travels in the clear.)
platform::Status checkRedirectFunc(platform::nethttp::Request* req,
                                   const std::vector<platform::nethttp::Request>& via);

// Maps one exchange to an Error: the transport error if there is one (status
// 500), otherwise the response status by the table of messages; nullopt for a
// success status.
[[nodiscard]] std::optional<Error> checkHTTPResponseStatusCode(
    const platform::nethttp::Response* resp, const platform::Error* err);

// A JSON-over-HTTPS session. Not for use by two threads at once.
class Session {
 public:
  // When not empty, every request gets it as one more X-Auth-Token value.
  std::string Token;
  // Default headers: on every request each name's first value replaces the
  // request's own values.
  Header Headers;

  // Builds a request; `headers` becomes the request's header map. An invalid
  // method or URL gives the building error unchanged.
  platform::Result<platform::nethttp::Request> NewRequest(std::string_view method,
                                                          std::string_view url,
                                                          std::optional<Header> headers,
                                                          std::optional<std::string> body) const;

  // Sets the default headers, sends, and checks the status.
  Reply Do(platform::nethttp::Request req) const;

  // Appends the query when `params` is given, sends `body` unless it is empty,
  // and asks for application/json.
  Reply Request(std::string_view method, std::string url, const Params* params,
                std::optional<Header> headers, std::optional<std::string> body) const;

  // Sends `body` (when given) as JSON and reads the first JSON value of a
  // success response through `responseContainer`. On any failure the Error
  // comes without a response.
  Reply RequestJSON(std::string_view method, std::string url, const Params* params,
                    std::optional<Header> headers, const JSONEncoder& body,
                    const JSONDecoder& responseContainer) const;

  // The same for records with MarshalJSON(const Body&) and
  // UnmarshalJSON(json::Value, Container&) beside them.
  template <class Body, class Container>
  Reply RequestJSON(std::string_view method, std::string url, const Params* params,
                    std::optional<Header> headers, const Body* body,
                    Container* responseContainer) const {
    JSONEncoder encode;
    if (body != nullptr) encode = [body] { return MarshalJSON(*body); };
    return RequestJSON(method, std::move(url), params, std::move(headers), encode,
                       DecoderFor(responseContainer));
  }
  template <class Container>
  Reply RequestJSON(std::string_view method, std::string url, const Params* params,
                    std::optional<Header> headers, std::nullptr_t,
                    Container* responseContainer) const {
    return RequestJSON(method, std::move(url), params, std::move(headers), JSONEncoder(),
                       DecoderFor(responseContainer));
  }

 private:
  friend Session NewSession(platform::nethttp::Client hclient, std::string token);
  explicit Session(platform::nethttp::Client hclient, std::string token)
      : Token(std::move(token)), httpClient_(std::move(hclient)) {}

  template <class Container>
  static JSONDecoder DecoderFor(Container* container) {
    return [container](platform::json::Value v) { return UnmarshalJSON(v, *container); };
  }

  platform::nethttp::Client httpClient_;
};

// A session over `hclient`, whose redirect rule becomes checkRedirectFunc.
Session NewSession(platform::nethttp::Client hclient, std::string token);

}  // namespace http
