/*
 * Decides which proxy, if any, a request goes through. FromEnvironment takes the settings from the
 * environment once, and ProxyFor then answers from that copy for each URL. It picks the proxy by
 * scheme, lets loopback hosts and matching no_proxy entries go direct, and only then parses the
 * proxy address. Hosts and entries are matched as text or as literal addresses; no name is looked
 * up.
 */
#include "platform/transport/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace platform::transport {

namespace {

// An IP address in 16-byte form; IPv4 addresses are kept IPv4-mapped so that
// "::ffff:10.0.0.1" and "10.0.0.1" compare equal.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  // Keeps the families apart in CIDR matching, although both share the 16-byte form.
  bool v4 = false;
  bool operator==(const IP&) const = default;
};

std::optional<IP> ParseIP(const std::string& text) {
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, ip.bytes.begin() + 12);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin());
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  IP one;
  one.bytes[15] = 1;
  return ip == one;
}

struct CIDR {
  IP base;
  int bits = 0;  // prefix length over the 16-byte form

  bool Contains(const IP& ip) const {
    // Without this, ::/0 would also cover every IPv4 address through its mapped form.
    if (ip.v4 != base.v4) return false;
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8;
      // Bits count from the most significant: bit 10 is byte 1, mask 0x20.
      const int mask = 0x80 >> (i % 8);
      if ((ip.bytes[static_cast<std::size_t>(byte)] & mask) !=
          (base.bytes[static_cast<std::size_t>(byte)] & mask)) {
        return false;
      }
    }
    return true;
  }
};

std::optional<CIDR> ParseCIDR(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  const std::string len = text.substr(slash + 1);
  // At most three digits keeps std::stoi from overflowing, and digits alone rule out a sign.
  if (!ip || len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  const int n = std::stoi(len);
  if (n > (ip->v4 ? 32 : 128)) return std::nullopt;
  return CIDR{*ip, ip->v4 ? n + 96 : n};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Splits "host:port" or "[v6]:port"; returns false when there is no port.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  const auto colon = s.find(':');
  // More than one colon is taken as a bare IPv6 address without a port. The outputs are untouched
  // whenever this returns false, which EntryMatches relies on.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Whether one NO_PROXY entry exempts host:port (ip set when host is a literal).
bool EntryMatches(const std::string& entry, const std::string& host, const std::string& port,
                  const std::optional<IP>& ip) {
  if (entry == "*") return true;
  // A range matches literal addresses only; a host name never falls into one.
  if (auto cidr = ParseCIDR(entry)) return ip && cidr->Contains(*ip);
  std::string phost = entry;
  std::string pport;
  // Without a port, phost keeps the whole entry and pport stays empty, which below means any port.
  if (SplitHostPort(entry, phost, pport) && phost.empty()) return false;
  if (auto pip = ParseIP(phost)) return ip && *ip == *pip && (pport.empty() || pport == port);
  if (phost.empty()) return false;
  // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
  if (phost.starts_with("*.")) phost.erase(0, 1);
  const bool match_host = phost.front() != '.';
  // A new string rather than insert(0, ...): GCC 12 at -O3 reports a false
  // -Wrestrict on the in-place insert.
  if (match_host) phost = "." + phost;
  // The leading dot makes the suffix start at a label boundary: "example.com" matches
  // a.example.com and, through the second test, example.com, but not badexample.com.
  const bool hit = host.ends_with(phost) || (match_host && host == phost.substr(1));
  return hit && (pport.empty() || pport == port);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(env::Env& env) {
  // The first of the names that is set to a non-empty value.
  const auto either = [&](const char* upper, const char* lower) {
    std::string v = env.LookupEnv(upper).value_or("");
    return v.empty() ? env.LookupEnv(lower).value_or("") : v;
  };
  ProxyConfig c;
  c.http_proxy = either("HTTP_PROXY", "http_proxy");
  c.https_proxy = either("HTTPS_PROXY", "https_proxy");
  c.no_proxy = either("NO_PROXY", "no_proxy");
  // Presence alone counts, even with an empty value. CGI passes a client's Proxy header as
  // HTTP_PROXY, so ProxyFor uses no proxy for http URLs in that case.
  c.cgi = env.LookupEnv("REQUEST_METHOD").has_value();
  return c;
}

// An empty optional means a direct connection. A malformed proxy setting fails only requests that
// would use it, as exemptions are decided first.
Result<std::optional<std::string>> ProxyConfig::ProxyFor(const nethttp::URL& request_url) const {
  std::string proxy;
  if (request_url.scheme == "https") {
    proxy = https_proxy;
  } else if (request_url.scheme == "http" && !cgi) {
    proxy = http_proxy;
  }
  if (proxy.empty()) return std::nullopt;

  const std::string host = Lower(Trim(request_url.Hostname()));
  std::string port = request_url.Port();
  // Filled in so that an entry such as example.com:443 also matches an https URL that names no
  // port.
  if (port.empty()) port = nethttp::DefaultPort(request_url.scheme);
  const auto ip = ParseIP(host);
  if (host == "localhost" || (ip && IsLoopback(*ip))) return std::nullopt;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Lowercased like the host, which makes matching case-insensitive; the trim allows spaces
    // after commas.
    const std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, host, port, ip)) return std::nullopt;
  }

  auto parsed = nethttp::ParseURL(proxy);
  if (!parsed || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" &&
       !parsed->scheme.starts_with("socks"))) {
    // "proxy.example:3128" has no scheme (or parses as one): take it as http.
    auto with_scheme = nethttp::ParseURL("http://" + proxy);
    if (!with_scheme || with_scheme->host.empty()) {
      // The setting may hold credentials, so the message does not quote it.
      return Fail(ErrorKind::kInvalidInput, "invalid proxy address in the environment");
    }
    return with_scheme->String();
  }
  return parsed->String();
}

}  // namespace platform::transport
