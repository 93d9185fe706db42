/*
 * Turns URL text into parts and back, resolves references against a base, and escapes text for
 * queries and request targets. ParseURL hands the text to ParseInto, which narrows one view step
 * by step: fragment, scheme, query, authority, then path. Parts are stored without decoding, so
 * escaping is dealt with late, in RequestURI for the wire or by a caller of Unescape. Failures
 * travel up as a Status, and ParseURL puts the quoted input in front of the message.
 */
#include "platform/nethttp/url.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/base/quote.h"

namespace platform::nethttp {

namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Returns the first malformed %-escape in s, or "" when all are well formed.
std::string_view BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first so that both digits exist before they are read. A cut-off escape
    // such as "%2" is reported with the bytes it has.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return s.substr(i, std::min<std::size_t>(3, s.size() - i));
    }
  }
  return {};
}

// Splits the scheme off; a text without one keeps everything in `rest`.
Status SplitScheme(std::string_view& rest, std::string& scheme) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(ErrorKind::kInvalidInput, "missing protocol scheme");
      scheme.assign(rest.substr(0, i));
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
      return {};
    }
    // A character that cannot belong to a scheme, met before any colon, means there is none:
    // "/a:b" stops at the slash and `rest` stays whole.
    if (!IsSchemeChar(c, i == 0)) return {};
  }
  return {};
}

// Bytes a host may hold as text: a name, an IP literal in brackets, or a
// %-escaped form. Anything else (a blank, a slash) cannot name a host.
bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last '@' separates the user information, so "a@b@h" gives userinfo "a@b" and host "h".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // Keeps its leading colon, which the error messages show and the length subtraction for
  // host_part relies on.
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail(ErrorKind::kInvalidInput, "missing ']' in host");
    }
    // Looking only after the bracket keeps the colons of an IPv6 literal out of the port:
    // "[::1]:8443" leaves ":8443".
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') {
      return Fail(ErrorKind::kInvalidInput, fmt::format("invalid port {} after host", Quote(port)));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  // A lone colon passes, since no digits follow it to be checked: "h:" is accepted with an empty
  // port.
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return Fail(ErrorKind::kInvalidInput,
                    fmt::format("invalid port {} after host", Quote(port)));
      }
    }
  }
  if (auto bad = BadEscape(authority); !bad.empty()) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("invalid URL escape {}", Quote(bad)));
  }
  const std::string_view host_part = authority.substr(0, authority.size() - port.size());
  for (char c : host_part) {
    if (!IsHostChar(static_cast<unsigned char>(c))) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
  }
  // The port stays in `host`; Hostname and Port split it again on demand.
  url.host.assign(authority);
  return {};
}

Status ParseInto(std::string_view text, URL& url) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(ErrorKind::kInvalidInput, "net/url: invalid control character in URL");
    }
  }
  std::string_view rest = text;
  // The fragment goes first so that a '?', ':' or '/' inside it is not taken for a separator:
  // "a#b?c" has fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto st = SplitScheme(rest, url.scheme); !st) return st;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query.assign(rest.substr(q + 1));
    // Remembers a bare "?", which an empty raw_query alone could not tell from no query at all.
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque.assign(rest);
      return {};
    }
    // Without a slash, find gives npos, which is larger than any colon position. "1a:b" has no
    // scheme, as it starts with a digit, and is rejected here; "1a/b:c" passes because its colon
    // comes after the slash.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(ErrorKind::kInvalidInput, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    // When no slash follows, `slash` is npos and substr takes all of `rest` as the authority.
    if (auto st = ParseAuthority(rest.substr(0, slash), url); !st) return st;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Checks the path alone; the query and fragment are kept without a look at their escapes.
  if (auto bad = BadEscape(rest); !bad.empty()) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("invalid URL escape {}", Quote(bad)));
  }
  url.path.assign(rest);
  return {};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // For a path starting with '/', the first segment is empty and stands for the root. ".." pops
  // only while more than one segment is left, so it cannot climb above the root.
  // "/v3/auth/../a/./b" pushes "", "v3", "auth", drops "auth", then adds "a" and "b", giving
  // "/v3/a/b".
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  bool trailing_slash = false;
  // The bound includes in.size() so that a path ending in '/' yields a last empty segment, which
  // keeps its slash.
  while (pos <= in.size()) {
    const auto slash = in.find('/', pos);
    const auto seg = in.substr(pos, slash == std::string_view::npos ? in.npos : slash - pos);
    // Reset for each segment, so only a final "." or ".." adds a slash: "/a/b/.." becomes "/a/".
    trailing_slash = false;
    if (seg == ".") {
      trailing_slash = true;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailing_slash = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result.append(out[i]);
  }
  if (trailing_slash) result += '/';
  if (!result.starts_with('/')) result.insert(0, "/");
  return result;
}

std::string MergePaths(const URL& base, std::string_view ref) {
  if (ref.empty()) return base.path;
  if (ref.front() == '/') return std::string(ref);
  if (!base.host.empty() && base.path.empty()) return "/" + std::string(ref);
  // The reference replaces what follows the last slash: "/v3/auth/tokens" and "next" give
  // "/v3/auth/next".
  const auto last = base.path.rfind('/');
  return (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) +
         std::string(ref);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    // The count is close - 1 because the text starts after the bracket: in "[::1]" the ']' is at 4
    // and three characters are taken.
    return std::string(h.substr(1, close == h.npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close == h.npos) return {};
    // Steps past the literal so that its inner colons are not mistaken for the one before a port;
    // "[::1]" leaves nothing and so has no port.
    h.remove_prefix(close + 1);
  }
  const auto colon = h.rfind(':');
  return colon == h.npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Keeps a path set without a leading slash from running into the host.
    if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL url;
  if (auto st = ParseInto(text, url); !st) {
    return std::unexpected(
        st.error().Rewrite(fmt::format("parse {}: {}", Quote(text), st.error().Text())));
  }
  return url;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref_text) {
  auto parsed = ParseURL(ref_text);
  if (!parsed) return parsed;
  URL ref = std::move(*parsed);
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.userinfo.empty()) {
    if (ref.scheme.empty()) ref.scheme = base.scheme;
    if (!ref.path.empty()) ref.path = RemoveDotSegments(ref.path);
    return ref;
  }
  URL url = base;
  url.fragment = ref.fragment;
  // An empty or fragment-only reference keeps the base's path and query; the empty one keeps its
  // fragment as well.
  if (ref.path.empty() && ref.opaque.empty() && ref.raw_query.empty() && !ref.force_query) {
    if (ref.fragment.empty()) url.fragment = base.fragment;
    return url;
  }
  // The base's query is dropped even when the reference has none. "?r=2" has an empty path, so it
  // changes the query and leaves the base's path alone.
  url.raw_query = ref.raw_query;
  url.force_query = ref.force_query;
  if (!ref.path.empty()) url.path = RemoveDotSegments(MergePaths(base, ref.path));
  return url;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A plain char may be negative; the unsigned value keeps both kHex indexes within 0 to 15.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = QueryEscape(name);
    for (const auto& value : list) {
      // Each pair writes at least "=", so a non-empty `out` means a pair came before. A name with
      // an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += key + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      // Both digits were checked above, so stoi cannot throw here. A '+' is not turned into a
      // space by this function.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Bytes that may not stand as they are in a request target: controls, space,
// non-ASCII, and the characters RFC 3986 leaves out of URLs.
bool MustEscapeInTarget(unsigned char c) {
  return c <= 0x20 || c >= 0x7f ||
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// `text` with every byte that may not appear in a request target, and every
// "%" that does not start an escape, %-escaped; valid escapes stay.
std::string EscapeTarget(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The '%' of a valid escape is copied and its digits follow as ordinary characters, so "a%20b"
    // is not escaped twice, while "%zz" becomes "%25zz".
    const bool escape_start =
        c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]);
    if ((c == '%' && !escape_start) || MustEscapeInTarget(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Reads only the path and query; the fragment and user information do not reach the target.
std::string RequestURI(const URL& url) {
  std::string target = url.path.empty() ? "/" : EscapeTarget(url.path);
  if (!url.raw_query.empty() || url.force_query) target += "?" + EscapeTarget(url.raw_query);
  return target;
}

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

Status CheckRequestURL(const URL& url) {
  // The comparison is case-sensitive. ParseURL lowers the scheme, but a URL filled in by hand must
  // hold it in lower case already.
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("unsupported protocol scheme \"{}\"", url.scheme));
  }
  // Also catches "https:name", whose text after the colon went to `opaque` and left the host
  // empty.
  if (url.host.empty()) return Fail(ErrorKind::kInvalidInput, "http: no Host in request URL");
  return {};
}

}  // namespace platform::nethttp
