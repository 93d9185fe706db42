#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::nethttp {

// A parsed URL. The parts keep the text they were given (still escaped), so
// String() gives back the text a caller parsed. A URL without "//" after the
// scheme has an empty host and everything up to "?" in `opaque`.
struct URL {
  std::string scheme;    // lower case, without ':'
  std::string opaque;    // "mailto:x" -> "x"
  std::string userinfo;  // without '@'
  std::string host;      // host or host:port; an IPv6 literal keeps its brackets
  std::string path;
  std::string raw_query;     // without '?'
  std::string fragment;      // without '#'
  bool force_query = false;  // "?" with an empty query

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host, or "" when there are none.
  std::string Port() const;
  // The standard text form: scheme://userinfo@host/path?query#fragment.
  std::string String() const;
  bool operator==(const URL&) const = default;
};

// The port a URL of `scheme` stands for when it names none: "443" for https,
// "80" for any other (http, and the URL of an http:// proxy). The TLS probe
// takes it for https alone (ProbeAddress in platform/transport/probe.h).
std::string_view DefaultPort(std::string_view scheme);

// Parses an absolute URL or a reference relative to one. Fails (kInvalidInput)
// on control characters, a bad scheme, a bad port or a bad %-escape.
Result<URL> ParseURL(std::string_view text);

// Whether `url` can be the URL of a request a transport sends: an http or
// https URL with a host.
Status CheckRequestURL(const URL& url);

// The target of a request for `url` in origin form ("/path?query"): its path
// ("/" when empty) and query as given, with the bytes that may not appear in
// a request target escaped (space, controls, non-ASCII, `"<>\^`{|}` and a "%"
// that does not start an escape). Valid escapes and reserved characters stay.
std::string RequestURI(const URL& url);

// Resolves `ref` against `base` as a browser would (RFC 3986 section 5).
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// HTML form escaping: letters, digits, '-', '_', '.', '~' stay, space becomes
// '+', every other byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Undoes %XX escapes, as in a URL's user information; a "%" that does not
// start an escape stays as it is.
std::string Unescape(std::string_view s);

// Query parameters: each name with its ordered list of values.
using Values = std::map<std::string, std::vector<std::string>>;

// "a=1&a=2&b=x+y": names in ascending byte order, each name's values in order.
std::string EncodeQuery(const Values& values);

}  // namespace platform::nethttp
