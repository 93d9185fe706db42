#include "platform/nethttp/client.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "platform/base/quote.h"
#include "platform/nethttp/url.h"

namespace platform::nethttp {

namespace {

// `Post "https://host/path": cause`.
std::string RequestError(std::string_view method, std::string_view url, std::string_view cause) {
  std::string name(method);
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return fmt::format("{} {}: {}", name, Quote(url), cause);
}

// Whether the text kept with the request is still the URL it carries: code
// that changed `url` after the request was made leaves a stale text behind.
// Only failed requests ask, so the parse is paid only then.
bool WrittenAs(const Request& req) {
  if (req.url_text.empty()) return false;
  const auto parsed = ParseURL(req.url_text);
  return parsed && *parsed == req.url;
}

// The URL of a request as messages show it: as its maker wrote it, or in its
// standard form, and never with its user information.
std::string ShownURL(const Request& req) {
  if (req.url.userinfo.empty()) return WrittenAs(req) ? req.url_text : req.url.String();
  URL url = req.url;
  url.userinfo.clear();
  return url.String();
}

std::string RequestError(const Request& req, std::string_view cause) {
  return RequestError(req.method, ShownURL(req), cause);
}

// The failure of a request in its own words, of the same kind as the cause.
std::unexpected<Error> Rewrapped(const Request& req, const Error& cause) {
  return std::unexpected(cause.Rewrite(RequestError(req, cause.Text())));
}

bool IsFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string LowerHost(const URL& url) {
  std::string h = url.Hostname();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Credentials go along only to the same domain or one of its subdomains.
bool SameDomainOrSubdomain(const URL& initial, const URL& dest) {
  const std::string parent = LowerHost(initial);
  const std::string child = LowerHost(dest);
  return child == parent || (child.ends_with(parent) && child.size() > parent.size() &&
                             child[child.size() - parent.size() - 1] == '.');
}

// The Referer for a hop: the previous URL without credentials or fragment, and
// none when going from https to http.
std::string RefererFor(const URL& previous, const URL& next) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  URL ref = previous;
  ref.userinfo.clear();
  ref.fragment.clear();
  return ref.String();
}

// The request for the next hop, or nullopt when the response is final.
Result<std::optional<Request>> NextHop(const Request& first, const Request& current,
                                       const Response& response) {
  if (!IsFollowedRedirect(response.status_code)) return std::nullopt;
  const std::string location = response.header.Get("Location");
  if (location.empty()) return std::nullopt;
  const URL& base = current.url;
  auto target = ResolveReference(base, location);
  if (!target) {
    return Fail(ErrorKind::kProtocol, fmt::format("failed to parse Location header {}: {}",
                                                  Quote(location), target.error().Text()));
  }
  Request next;
  next.url = std::move(*target);
  if (response.status_code == 307 || response.status_code == 308) {
    next.method = current.method;
    next.body = current.body;
  } else {
    const bool keeps = current.method == "GET" || current.method == "HEAD";
    next.method = keeps ? current.method : "GET";
  }
  next.header = first.header;
  if (!SameDomainOrSubdomain(first.url, next.url)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      next.header.Del(name);
    }
  }
  if (const std::string referer = RefererFor(base, next.url); !referer.empty()) {
    next.header.Set("Referer", referer);
  }
  return next;
}

}  // namespace

bool LeavesHttps(const URL& from, const URL& to) {
  return from.scheme == "https" && to.scheme != "https";
}

Result<Request> NewRequest(std::string_view method, std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed) {
    return std::unexpected(
        parsed.error().Rewrite(RequestError(method, url, parsed.error().Text())));
  }
  Request req;
  req.method = std::string(method);
  req.url = std::move(*parsed);
  req.url_text = std::string(url);
  return req;
}

Result<Response> Client::Do(const Request& request) const {
  std::vector<Request> via;
  Request current = request;
  for (;;) {
    auto response = transport_->RoundTrip(current);
    if (!response) return Rewrapped(current, response.error());
    auto next = NextHop(request, current, *response);
    if (!next) return Rewrapped(current, next.error());
    if (!*next) return response;
    if (LeavesHttps(current.url, (*next)->url)) {
      const std::string refused = fmt::format("redirect to {} refused: only https is followed",
                                              Quote((*next)->url.String()));
      return Fail(ErrorKind::kProtocol, RequestError(**next, refused));
    }
    via.push_back(std::move(current));
    current = std::move(**next);
    if (via.size() > kMaxRedirects) {
      return Fail(ErrorKind::kProtocol,
                  RequestError(current, fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    if (check_redirect) {
      if (auto st = check_redirect(&current, via); !st) {
        return Rewrapped(current, st.error());
      }
    }
  }
}

}  // namespace platform::nethttp
