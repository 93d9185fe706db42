#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/nethttp/url.h"

namespace platform::transport {

// Proxy settings as the usual environment variables give them.
struct ProxyConfig {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  // Comma-separated exemptions: "*", host names (a leading "." or "*." matches
  // subdomains only, otherwise the name and its subdomains), IP addresses and
  // CIDR ranges, each optionally with ":port".
  std::string no_proxy;
  // Set when REQUEST_METHOD is in the environment: a CGI program must not take
  // HTTP_PROXY from a request header, so http URLs then go direct.
  bool cgi = false;

  // Reads HTTPS_PROXY, HTTP_PROXY and NO_PROXY, upper case before lower case.
  static ProxyConfig FromEnvironment(env::Env& env);

  // The proxy URL for a request URL, or nullopt to connect directly. Loopback
  // addresses and "localhost" are never proxied. A proxy without a scheme is
  // taken as http://. Fails when the proxy setting is not a valid URL.
  Result<std::optional<std::string>> ProxyFor(const nethttp::URL& request_url) const;
};

// Chooses a proxy for a request URL; nullopt means a direct connection.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const nethttp::URL&)>;

}  // namespace platform::transport
