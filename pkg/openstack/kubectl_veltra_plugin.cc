#include "pkg/openstack/kubectl_veltra_plugin.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/auth/transport.h"
#include "platform/base/quote.h"
#include "platform/encoding/base64.h"
#include "platform/log/log.h"
#include "platform/oauth2/oauth2.h"

namespace openstack {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// The provider's messages, all in one place.
namespace msg {
constexpr const char* kMustProvide = "Must provide {}";
constexpr const char* kExtraScopes =
    "{} auth provider field depricated, refresh request don't send scopes";
constexpr const char* kRegisterFailed = "Failed to register oidc auth plugin: {}";
constexpr const char* kNotImplemented = "not yet implemented";
constexpr const char* kCannotRefresh =
    "No valid id-token, and cannot refresh without refresh-token";
constexpr const char* kRefreshFailed = "failed to refresh token: {}";
constexpr const char* kNoIdToken =
    "token response did not contain an id_token, either the scope \"openid\" wasn't requested "
    "upon login, or the provider doesn't support id_tokens as part of the refresh response";
constexpr const char* kPersistFailed = "could not persist new tokens: {}";
constexpr const char* kMetadataStatus = "oidc: failed to query metadata endpoint {}: {}";
constexpr const char* kDecodeDiscovery = "oidc: failed to decode provider discovery object: {}";
constexpr const char* kNoTokenEndpoint = "oidc: discovery object doesn't contain a token_endpoint";
constexpr const char* kNotJWT = "ID Token is not a valid JWT";
constexpr const char* kParsingClaims = "parsing claims: {}";
constexpr const char* kInvalidSyntax = "parsing {}: invalid syntax";
constexpr const char* kOutOfRange = "parsing {}: value out of range";
constexpr const char* kNotANumber = "cannot read {} as a number";
constexpr const char* kNotAnObject = "cannot read a JSON {} as an object";
constexpr const char* kInvalidJSON = "invalid JSON at byte {}";
constexpr const char* kNotAString = "cannot read {} into {} as a string";
}  // namespace msg

constexpr std::size_t kMaxBodyInError = 80;

std::string lookup(const ConfigMap& cfg, const std::string& key) {
  const auto it = cfg.find(key);
  return it == cfg.end() ? std::string() : it->second;
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the reader's own text quotes the input, which may
    // be part of a token.
    return Fail(fmt::format(msg::kInvalidJSON, e.byte));
  } catch (const nlohmann::json::exception&) {
    return Fail(fmt::format(msg::kInvalidJSON, 0));
  }
}

// JSON's number grammar, which a string must follow to be read as a number.
bool isJSONNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const auto start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The text of a number from a JSON number, a JSON string holding one, or null.
Result<std::string> numberText(const nlohmann::json& value) {
  if (value.is_null()) return std::string();
  if (value.is_number()) return value.dump();
  if (value.is_string() && isJSONNumber(value.get_ref<const std::string&>())) {
    return value.get<std::string>();
  }
  return Fail(fmt::format(msg::kNotANumber, value.dump()));
}

// Whole seconds: an integer as it is, else a float truncated toward zero. A
// float beyond the 64-bit range reads as the earliest time, so such a token
// is never taken for valid.
Result<std::int64_t> parseSeconds(const std::string& text) {
  std::int64_t whole = 0;
  const auto* end = text.data() + text.size();
  if (auto [ptr, ec] = std::from_chars(text.data(), end, whole); ec == std::errc() && ptr == end) {
    return whole;
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, f);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format(msg::kOutOfRange, platform::Quote(text)));
  }
  if (ec != std::errc() || ptr != end) {
    return Fail(fmt::format(msg::kInvalidSyntax, platform::Quote(text)));
  }
  const double truncated = std::trunc(f);
  if (!(truncated >= -0x1p63 && truncated < 0x1p63)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(truncated);
}

// The "exp" claim of a JWT; the header and signature are not looked at.
Result<jsonTime> readExpiry(const std::string& idToken) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = idToken.find('.', start);
    parts.emplace_back(std::string_view(idToken).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail(msg::kNotJWT);
  auto payload = platform::encoding::DecodeRawURLBase64(parts[1]);
  if (!payload) return std::unexpected(payload.error());
  auto claims = parseJSON(*payload);
  if (!claims) return Fail(fmt::format(msg::kParsingClaims, claims.error().Text()));
  jsonTime expiry;
  if (claims->is_null()) return expiry;
  if (!claims->is_object()) {
    return Fail(
        fmt::format(msg::kParsingClaims, fmt::format(msg::kNotAnObject, claims->type_name())));
  }
  const auto exp = claims->find("exp");
  if (exp == claims->end()) return expiry;
  if (auto read = expiry.UnmarshalJSON(exp->dump()); !read) {
    return Fail(fmt::format(msg::kParsingClaims, read.error().Text()));
  }
  return expiry;
}

// now + expiryDelta < expiry. The expiry is in whole seconds, so comparing the
// whole seconds of now gives the same answer as comparing the exact time.
bool validAt(std::chrono::system_clock::time_point now, const jsonTime& expiry) {
  return std::chrono::floor<std::chrono::seconds>(now) + expiryDelta < expiry.time;
}

std::string cutForError(const std::string& body) {
  if (body.size() <= kMaxBodyInError) return body;
  return body.substr(0, kMaxBodyInError) + "...";
}

Result<std::string> readDiscovery(const std::string& body) {
  auto doc = parseJSON(body);
  if (!doc) return Fail(fmt::format(msg::kDecodeDiscovery, doc.error().Text()));
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) {
    return Fail(
        fmt::format(msg::kDecodeDiscovery, fmt::format(msg::kNotAnObject, doc->type_name())));
  }
  const auto it = doc->find("token_endpoint");
  if (it == doc->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(fmt::format(msg::kDecodeDiscovery,
                            fmt::format(msg::kNotAString, it->dump(), "token_endpoint")));
  }
  return it->get<std::string>();
}

}  // namespace

std::unique_ptr<clientCache> cache;

// --- jsonTime ---

Status jsonTime::UnmarshalJSON(std::string_view data) {
  auto value = parseJSON(data);
  if (!value) return std::unexpected(value.error());
  auto text = numberText(*value);
  if (!text) return std::unexpected(text.error());
  auto seconds = parseSeconds(*text);
  if (!seconds) return std::unexpected(seconds.error());
  time = std::chrono::sys_seconds{std::chrono::seconds{*seconds}};
  return {};
}

std::string jsonTime::MarshalJSON() const {
  return std::to_string(time.time_since_epoch().count());
}

// --- expiry, discovery ---

Result<bool> idTokenExpired(const Clock& now, const std::string& idToken) {
  auto expiry = readExpiry(idToken);
  if (!expiry) return std::unexpected(expiry.error());
  return validAt(now(), *expiry);
}

Result<std::string> tokenEndpoint(const platform::net::Client& client, const std::string& issuer) {
  std::string_view base = issuer;
  if (base.ends_with('/')) base.remove_suffix(1);
  platform::net::Request request;
  request.url = fmt::format("{}/.well-known/openid-configuration", base);
  auto response = client.Do(request);
  if (!response) return std::unexpected(response.error());
  if (response->status_code != 200) {
    return Fail(fmt::format(msg::kMetadataStatus, response->status,
                            platform::Quote(cutForError(response->body))));
  }
  auto tokenURL = readDiscovery(response->body);
  if (!tokenURL) return std::unexpected(tokenURL.error());
  if (tokenURL->empty()) return Fail(msg::kNoTokenEndpoint);
  return tokenURL;
}

// --- the provider ---

Status openstackAuthProvider::Login() { return Fail(msg::kNotImplemented); }

std::shared_ptr<platform::net::RoundTripper> openstackAuthProvider::WrapTransport(
    std::shared_ptr<platform::net::RoundTripper> rt) {
  return std::make_shared<roundTripper>(shared_from_this(), std::move(rt));
}

Result<std::string> openstackAuthProvider::idToken() {
  std::lock_guard lock(mu);
  if (const auto stored = lookup(cfg, "id-token"); !stored.empty()) {
    if (stored != checked_token_) {
      auto expiry = readExpiry(stored);
      if (!expiry) return std::unexpected(expiry.error());
      checked_token_ = stored;
      checked_expiry_ = *expiry;
    }
    if (validAt(now(), checked_expiry_)) return stored;
  }
  const auto rt = lookup(cfg, "refresh-token");
  if (rt.empty()) return Fail(msg::kCannotRefresh);
  auto tokenURL = tokenEndpoint(*client, lookup(cfg, "idp-issuer-url"));
  if (!tokenURL) return std::unexpected(tokenURL.error());
  const platform::oauth2::Config config{lookup(cfg, "client-id"), lookup(cfg, "client-secret"),
                                        *tokenURL};
  auto token = platform::oauth2::RefreshToken(config, *client, rt);
  if (!token) return Fail(fmt::format(msg::kRefreshFailed, token.error().Text()));
  const auto* id = token->Extra("id_token");
  if (id == nullptr || !id->is_string()) return Fail(msg::kNoIdToken);
  ConfigMap newCfg = cfg;
  if (!token->refresh_token.empty() && token->refresh_token != rt) {
    newCfg["refresh-token"] = token->refresh_token;
  }
  newCfg["id-token"] = id->get<std::string>();
  if (auto saved = persister->Persist(newCfg); !saved) {
    return Fail(fmt::format(msg::kPersistFailed, saved.error().Text()));
  }
  cfg = std::move(newCfg);
  return cfg["id-token"];
}

// --- the transport wrapper ---

Result<platform::net::Response> roundTripper::RoundTrip(const platform::net::Request& req) {
  if (!req.header.Get("Authorization").empty()) return wrapped->RoundTrip(req);
  auto token = provider->idToken();
  if (!token) return std::unexpected(token.error());
  // A copy, so that the caller's request stays as it was and can be sent again.
  platform::net::Request r2 = req;
  r2.header.Set("Authorization", "Bearer " + *token);
  return wrapped->RoundTrip(r2);
}

std::shared_ptr<platform::net::RoundTripper> roundTripper::WrappedRoundTripper() const {
  return wrapped;
}

// --- the cache ---

std::unique_ptr<clientCache> newClientCache() { return std::make_unique<clientCache>(); }

std::pair<std::shared_ptr<openstackAuthProvider>, bool> clientCache::getClient(
    const std::string& clusterAddress, const std::string& issuer, const std::string& clientID) {
  std::shared_lock lock(mu);
  const auto it = cache.find(cacheKey{clusterAddress, issuer, clientID});
  if (it == cache.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<openstackAuthProvider> clientCache::setClient(
    const std::string& clusterAddress, const std::string& issuer, const std::string& clientID,
    std::shared_ptr<openstackAuthProvider> client) {
  std::unique_lock lock(mu);
  return cache.try_emplace(cacheKey{clusterAddress, issuer, clientID}, std::move(client))
      .first->second;
}

// --- the factory and its registration ---

Result<std::shared_ptr<platform::auth::AuthProvider>> newOpenstackAuthProvider(
    const std::string& clusterAddress, const ConfigMap& cfg,
    std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister) {
  const auto issuer = lookup(cfg, "idp-issuer-url");
  if (issuer.empty()) return Fail(fmt::format(msg::kMustProvide, "idp-issuer-url"));
  const auto clientID = lookup(cfg, "client-id");
  if (clientID.empty()) return Fail(fmt::format(msg::kMustProvide, "client-id"));
  if (auto [cached, found] = cache->getClient(clusterAddress, issuer, clientID); found) {
    return cached;
  }
  if (!lookup(cfg, "extra-scopes").empty() && platform::log::V(2)) {
    platform::log::Info(msg::kExtraScopes, "extra-scopes");
  }
  platform::auth::TransportConfig tls;
  tls.ca_file = lookup(cfg, "idp-certificate-authority");
  tls.timeout = kIssuerRequestTimeout;
  if (const auto data = lookup(cfg, "idp-certificate-authority-data"); !data.empty()) {
    auto certAuthData = platform::encoding::DecodeStdBase64(data);
    if (!certAuthData) return std::unexpected(certAuthData.error());
    tls.ca_data = std::move(*certAuthData);
  }
  auto transport = platform::auth::NewTransport(tls);
  if (!transport) return std::unexpected(transport.error());
  auto hc = std::make_shared<platform::net::Client>(std::move(*transport));
  auto provider = std::make_shared<openstackAuthProvider>(
      std::move(hc), [] { return std::chrono::system_clock::now(); }, cfg, std::move(persister));
  return cache->setClient(clusterAddress, issuer, clientID, std::move(provider));
}

void registerOpenstackAuthProvider() {
  cache = newClientCache();
  if (auto registered =
          platform::auth::RegisterAuthProviderPlugin("openstack", newOpenstackAuthProvider);
      !registered) {
    platform::log::Fatal(msg::kRegisterFailed, registered.error().Text());
  }
}

namespace {
// Runs before main. Nothing references this object file but the registry, so
// the executable links its library whole.
[[maybe_unused]] const bool registeredAtStart = (registerOpenstackAuthProvider(), true);
}  // namespace

}  // namespace openstack
