/*
 * Builds requests, sends them over the session's client and turns whatever comes back into a
 * Reply. RequestJSON encodes the body and calls Request, which adds the query, builds through
 * NewRequest and passes the result to Do; Do sends it and has checkHTTPResponseStatusCode judge
 * the outcome. Headers are set in that order too, so a later step wins where it replaces values.
 * Redirects are judged apart from this path, by checkRedirectFunc, which the client holds.
 */
#include "pkg/http/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/quote.h"
#include "platform/json/parse.h"

namespace http {

namespace {

using NetRequest = platform::nethttp::Request;
using platform::nethttp::Response;
using platform::nethttp::URL;

// A server's own 500 carries the same number; in what Do returns, only the presence of a response
// tells the two apart.
constexpr std::int64_t kFailureStatus = 500;

// A failure that left no response, of the kind it was made with.
Error Failure(const platform::Error& cause) {
  return Error{kFailureStatus, cause.Text(), cause.Kind()};
}

struct StatusEntry {
  const char* message;  // nullptr: a success status
  platform::ErrorKind kind;
};

// The message and kind of a status.
StatusEntry StatusOf(int status) {
  using K = platform::ErrorKind;
  // Success is a closed list, not the whole 2xx range: 203 or 205 falls to the default and becomes
  // an error.
  switch (status) {
    case 200:
    case 201:
    case 202:
    case 204:
    case 206:
      return {nullptr, K::kOther};
    case 400:
      return {"bad request", K::kInvalidInput};
    case 401:
      return {"unauthorised", K::kUnauthenticated};
    case 403:
      return {"forbidden", K::kPermission};
    case 404:
      return {"not found", K::kNotFound};
    case 405:
      return {"method not allowed", K::kInvalidInput};
    case 409:
      return {"conflict", K::kInvalidInput};
    case 413:
      return {"over limit", K::kTooLarge};
    case 415:
      return {"bad media type", K::kInvalidInput};
    case 422:
      return {"unprocessable", K::kInvalidInput};
    case 429:
      return {"too many request", K::kOther};
    case 500:
      return {"instance fault / server err", K::kOther};
    case 501:
      return {"not implemented", K::kOther};
    case 503:
      return {"service unavailable", K::kOther};
    default:
      return {"unexpected response status code",
              status >= 400 && status < 500 ? K::kInvalidInput : K::kOther};
  }
}

// all_of holds for an empty range, so emptiness is tested first. "BAD METHOD" fails at its space.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // isalnum is undefined for a negative value, which a plain char may hold for a non-ASCII byte.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Host and port, with the scheme's default port filled in, for comparing
// where two requests go. (A scheme other than http and https never reaches
// the transport, whatever its port.)
std::string HostPort(const URL& url) {
  // Case is folded and the port filled in, so over https KEYSTONE.example:443 and keystone.example
  // both give "keystone.example:443".
  std::string host = url.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = url.Port();
  if (port.empty()) port = platform::nethttp::DefaultPort(url.scheme);
  return host + ":" + port;
}

}  // namespace

std::string Error::Text() const { return fmt::format("status {}: err {}", StatusCode, Message); }

platform::Status checkRedirectFunc(NetRequest* req, const std::vector<NetRequest>& via) {
  if (req == nullptr)
    return platform::Fail(platform::ErrorKind::kInvalidInput, "req arguemnt not defined");
  if (via.empty())
    return platform::Fail(platform::ErrorKind::kInvalidInput, "via arguemnt not defined");
  // The HTTP client has refused every hop from https to anything else.
  const bool same_peer = HostPort(via.front().url) == HostPort(req->url);
  // Taken from the first request, not the previous hop: a chain that comes back to the first peer
  // gets Authorization again.
  const std::string auth = via.front().header.Get("Authorization");
  // Deleted before the decision, so a value already on the hop does not survive when the first
  // request had none or the peer differs.
  req->header.Del("Authorization");
  if (!same_peer) {
    req->header.Del("X-Auth-Token");
    req->header.Del("X-Subject-Token");
  } else if (!auth.empty()) {
    req->header.Set("Authorization", auth);
  }
  return {};
}

std::optional<Error> checkHTTPResponseStatusCode(const Response* resp, const platform::Error* err) {
  if (err != nullptr) return Failure(*err);
  if (resp == nullptr) return Error{kFailureStatus, "no response", platform::ErrorKind::kOther};
  const StatusEntry entry = StatusOf(resp->status_code);
  if (entry.message == nullptr) return std::nullopt;
  return Error{resp->status_code, entry.message, entry.kind};
}

Session NewSession(platform::nethttp::Client hclient, std::string token) {
  hclient.check_redirect = &checkRedirectFunc;
  return Session(std::move(hclient), std::move(token));
}

platform::Result<NetRequest> Session::NewRequest(std::string_view method, std::string_view url,
                                                 std::optional<Header> headers,
                                                 std::optional<std::string> body) const {
  // Done before the token check, which refuses an empty string.
  if (method.empty()) method = "GET";
  if (!IsToken(method)) {
    return platform::Fail(platform::ErrorKind::kInvalidInput,
                          fmt::format("net/http: invalid method {}", platform::Quote(method)));
  }
  auto parsed = platform::nethttp::ParseURL(url);
  if (!parsed) return platform::Forward(parsed);
  NetRequest req;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.body = std::move(body);
  if (headers) req.header = std::move(*headers);
  // Comes after the header map is assigned, which would otherwise discard it. Add keeps a caller's
  // own value in front: "caller-token", then "session-token".
  if (!Token.empty()) req.header.Add("X-Auth-Token", Token);
  return req;
}

Reply Session::Do(NetRequest req) const {
  // Runs last before sending, so a default named Accept or X-Auth-Token replaces what Request and
  // NewRequest put there.
  for (const auto& [name, values] : Headers.entries()) req.header.Set(name, Headers.Get(name));
  auto outcome = httpClient_.Do(req);
  Reply reply;
  if (outcome) {
    reply.error = checkHTTPResponseStatusCode(&*outcome, nullptr);
    reply.response = std::move(*outcome);
  } else {
    reply.error = checkHTTPResponseStatusCode(nullptr, &outcome.error());
  }
  return reply;
}

Reply Session::Request(std::string_view method, std::string url, const Params* params,
                       std::optional<Header> headers, std::optional<std::string> body) const {
  // A non-null but empty map still adds the question mark: /echo becomes /echo?.
  if (params != nullptr) url += "?" + platform::nethttp::EncodeQuery(*params);
  if (body && body->empty()) body.reset();
  auto req = NewRequest(method, url, std::move(headers), std::move(body));
  if (!req) return Reply{std::nullopt, Failure(req.error())};
  // Set after building, so it replaces an Accept from the caller's map.
  req->header.Set("Accept", "application/json");
  return Do(std::move(*req));
}

Reply Session::RequestJSON(std::string_view method, std::string url, const Params* params,
                           std::optional<Header> headers, const JSONEncoder& body,
                           const JSONDecoder& responseContainer) const {
  std::optional<std::string> encoded;
  if (body) {
    auto bytes = body();
    if (!bytes) return Reply{std::nullopt, Failure(bytes.error())};
    encoded = std::move(*bytes);
  }
  if (!headers) headers.emplace();
  // Only a missing or empty value is filled in, also when there is no body.
  if (headers->Get("Content-Type").empty()) headers->Add("Content-Type", "application/json");

  Reply reply = Request(method, std::move(url), params, std::move(headers), std::move(encoded));
  // The response that Request returned beside an error status is dropped here, before any
  // decoding.
  if (reply.error) return Reply{std::nullopt, std::move(reply.error)};

  // The body has been read whole by the transport; decoding reads only its
  // first JSON value.
  auto doc = platform::json::ParseFirst(reply.response->body);
  if (!doc) return Reply{std::nullopt, Failure(doc.error())};
  // A decoding failure gives status 500 even after a 200; what the decoder already wrote to the
  // caller's record is not undone.
  if (auto st = responseContainer(doc->Root()); !st) {
    return Reply{std::nullopt, Failure(st.error())};
  }
  return reply;
}

}  // namespace http
