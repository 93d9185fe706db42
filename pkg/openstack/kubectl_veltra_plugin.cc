/*
 * Supplies ID tokens to outgoing Kubernetes requests and renews them at the issuer. At start-up
 * the factory is registered; it later builds one provider per cluster, issuer and client ID and
 * keeps it in the global cache. A wrapped transport asks its provider for a token on each request
 * that lacks an Authorization header. The provider reads the expiry out of the stored JWT and,
 * when that is too close, runs discovery, refreshes, persists and only then adopts the new
 * configuration. Failures travel back as Result values, mostly reworded with the messages below
 * while keeping their kind.
 */
#include "pkg/openstack/kubectl_veltra_plugin.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/auth/transport.h"
#include "platform/base/quote.h"
#include "platform/encoding/base64.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "platform/oauth2/oauth2.h"

namespace openstack {

namespace {

using platform::ErrorKind;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::ObjectReader;
using platform::json::Path;

// The provider's messages, all in one place.
namespace msg {
// Filled with the name of the absent key, as in "Must provide client-id". The number of
// placeholders in each message has to match the arguments at its call site.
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
constexpr const char* kTokenEndpointInClear =
    "oidc: token endpoint {} refused: the issuer is https, so only https is used";
constexpr const char* kNotJWT = "ID Token is not a valid JWT";
constexpr const char* kParsingClaims = "parsing claims: {}";
constexpr const char* kInvalidSyntax = "parsing {}: invalid syntax";
constexpr const char* kOutOfRange = "parsing {}: value out of range";
}  // namespace msg

// Counted in bytes, not characters.
constexpr std::size_t kMaxBodyInError = 80;

std::string Lookup(const ConfigMap& cfg, const std::string& key) {
  // An absent key and an empty value both come back as an empty string, and the callers treat both
  // as not set. Using find also keeps the lookup from inserting a key, as operator[] would.
  const auto it = cfg.find(key);
  return it == cfg.end() ? std::string() : it->second;
}

// Whole seconds: an integer as it is, else a float truncated toward zero. A
// float beyond the 64-bit range reads as the earliest time, so such a token
// is never taken for valid.
Result<std::int64_t> ParseSeconds(const std::string& text) {
  std::int64_t whole = 0;
  const auto* end = text.data() + text.size();
  // Both conditions are needed. For "1.9" or "1e3" the integer parse succeeds but stops after the
  // "1", so the text goes on to the float parse and gives 1 and 1000. An integer too large for 64
  // bits also ends up there.
  if (auto [ptr, ec] = std::from_chars(text.data(), end, whole); ec == std::errc() && ptr == end) {
    return whole;
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), end, f);
  // Reached by text such as "1e999", which does not fit a double. It is an error, unlike a finite
  // value beyond 64 bits, which is handled below.
  if (ec == std::errc::result_out_of_range) {
    return Fail(ErrorKind::kInvalidInput, fmt::format(msg::kOutOfRange, platform::Quote(text)));
  }
  if (ec != std::errc() || ptr != end) {
    return Fail(ErrorKind::kInvalidInput, fmt::format(msg::kInvalidSyntax, platform::Quote(text)));
  }
  const double truncated = std::trunc(f);
  // Written as a negated range so that NaN, for which both comparisons are false, also takes this
  // branch. The upper bound is strict because 2^63 is exact as a double but one more than the
  // largest int64; "9223372036854775808" therefore reads as the earliest time.
  if (!(truncated >= -0x1p63 && truncated < 0x1p63)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(truncated);
}

// A jsonTime from its JSON value: the text of a number, in whole seconds.
Status ReadJSONTime(platform::json::Value v, const Path& path, jsonTime& out) {
  auto text = platform::json::ReadNumberText(v, path);
  if (!text) return platform::Forward(text);
  auto seconds = ParseSeconds(*text);
  if (!seconds) return platform::Forward(seconds);
  // Assigned only after both steps succeed, so a failed read leaves the caller's value as it was.
  out.time = std::chrono::sys_seconds{std::chrono::seconds{*seconds}};
  return {};
}

// The cause worded into one of the messages above; its kind stays.
platform::Error Reworded(const platform::Error& cause, const char* message) {
  // The message is chosen at run time, hence fmt::runtime, which gives up the compile-time check.
  // A message passed here may hold one placeholder at most, or fmt throws.
  return cause.Rewrite(fmt::format(fmt::runtime(message), cause.Text()));
}

// The "exp" claim of a JWT; the header and signature are not looked at.
Result<jsonTime> ReadExpiry(const std::string& idToken) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = idToken.find('.', start);
    // For the last part dot is npos, and the huge count that results is clamped by substr to the
    // end of the text. "a.b.c" gives three parts, "a.b" gives two and is refused below, and empty
    // parts are counted as well.
    parts.emplace_back(std::string_view(idToken).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Fail(ErrorKind::kInvalidInput, msg::kNotJWT);
  // JWT parts are base64url without padding, so the standard decoder used for the CA data would
  // not fit here.
  auto payload = platform::encoding::DecodeRawURLBase64(parts[1]);
  if (!payload) return platform::Forward(payload);
  auto claims = platform::json::Parse(*payload);
  if (!claims) return std::unexpected(Reworded(claims.error(), msg::kParsingClaims));
  // Starts at jsonTime's zero time, in the year 1, which ValidAt never accepts with a present-day
  // clock.
  jsonTime expiry;
  auto read = ObjectReader(claims->Root(), Path()).Field("exp", expiry, ReadJSONTime).Done();
  if (!read) return std::unexpected(Reworded(read.error(), msg::kParsingClaims));
  return expiry;
}

// now + expiryDelta < expiry. The expiry is in whole seconds, so comparing the
// whole seconds of now gives the same answer as comparing the exact time.
bool ValidAt(std::chrono::system_clock::time_point now, const jsonTime& expiry) {
  // With an expiry of 1000, a clock at 989.9 floors to 989 and 999 < 1000 holds; at 990.0 the sum
  // is 1000 and the token no longer counts. The margin is added to the clock and not subtracted
  // from the expiry, which may be the smallest 64-bit value and would overflow.
  return std::chrono::floor<std::chrono::seconds>(now) + expiryDelta < expiry.time;
}

std::string CutForError(const std::string& body) {
  // A body of exactly 80 bytes stays whole; one of 81 becomes its first 80 plus the dots.
  if (body.size() <= kMaxBodyInError) return body;
  return body.substr(0, kMaxBodyInError) + "...";
}

// The document's "token_endpoint"; "" when it has none.
Result<std::string> ReadDiscovery(const std::string& body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(Reworded(doc.error(), msg::kDecodeDiscovery));
  std::string tokenURL;
  auto read = ObjectReader(doc->Root(), Path()).Field("token_endpoint", tokenURL).Done();
  if (!read) return std::unexpected(Reworded(read.error(), msg::kDecodeDiscovery));
  return tokenURL;
}

}  // namespace

// Null until RegisterOpenstackAuthProvider fills it. The null state is set at constant
// initialisation, ahead of the start-up code at the end of the file, so it cannot wipe out the
// cache created there.
std::unique_ptr<clientCache> cache;

// --- jsonTime ---

Status jsonTime::UnmarshalJSON(std::string_view data) {
  auto doc = platform::json::Parse(data);
  if (!doc) return platform::Forward(doc);
  return ReadJSONTime(doc->Root(), Path(), *this);
}

std::string jsonTime::MarshalJSON() const {
  // The clock counts whole seconds, so this is a bare integer; the zero time gives -62135596800.
  return std::to_string(time.time_since_epoch().count());
}

// --- expiry, discovery ---

Result<bool> idTokenExpired(const Clock& now, const std::string& idToken) {
  // Decodes the token on each call, without the memory idToken() keeps. A token that cannot be
  // read is an error, not a false.
  auto expiry = ReadExpiry(idToken);
  if (!expiry) return platform::Forward(expiry);
  return ValidAt(now(), *expiry);
}

Result<std::string> tokenEndpoint(const platform::nethttp::Client& client,
                                  const std::string& issuer) {
  std::string_view base = issuer;
  if (base.ends_with('/')) base.remove_suffix(1);
  auto request = platform::nethttp::NewRequest(
      "GET", fmt::format("{}/.well-known/openid-configuration", base));
  if (!request) return platform::Forward(request);
  auto response = client.Do(*request);
  if (!response) return platform::Forward(response);
  // Anything but 200 is refused, other 2xx codes included. The status and body come from the
  // remote side, so they are escaped, quoted and shortened before they enter the message.
  if (response->status_code != 200) {
    return Fail(ErrorKind::kProtocol,
                fmt::format(msg::kMetadataStatus, platform::EscapeControls(response->status),
                            platform::Quote(CutForError(response->body))));
  }
  auto tokenURL = ReadDiscovery(response->body);
  if (!tokenURL) return platform::Forward(tokenURL);
  if (tokenURL->empty()) return Fail(ErrorKind::kProtocol, msg::kNoTokenEndpoint);
  // The client secret and the refresh token never go in clear where the
  // user chose https (the issuer's scheme is the discovery request's). An
  // endpoint that does not parse reaches nobody: the refresh fails on it.
  const auto endpoint = platform::nethttp::ParseURL(*tokenURL);
  if (endpoint && platform::nethttp::LeavesHttps(request->url, *endpoint)) {
    return Fail(ErrorKind::kProtocol,
                fmt::format(msg::kTokenEndpointInClear, platform::Quote(*tokenURL)));
  }
  return tokenURL;
}

// --- the provider ---

Status openstackAuthProvider::Login() { return Fail(ErrorKind::kOther, msg::kNotImplemented); }

std::shared_ptr<platform::nethttp::RoundTripper> openstackAuthProvider::WrapTransport(
    std::shared_ptr<platform::nethttp::RoundTripper> rt) {
  // shared_from_this needs the provider to be owned by a shared_ptr already and throws
  // std::bad_weak_ptr otherwise. The wrapper's share keeps the provider alive for as long as the
  // transport is in use.
  return std::make_shared<roundTripper>(shared_from_this(), std::move(rt));
}

Result<std::string> openstackAuthProvider::idToken() {
  std::lock_guard lock(mu);
  if (const auto stored = Lookup(cfg, "id-token"); !stored.empty()) {
    // Parses only when the stored token differs from the last one read, which also covers a token
    // just refreshed. An unreadable token returns its error here without trying a refresh, and
    // since it is not remembered, the next call reads it again.
    if (stored != checked_token_) {
      auto expiry = ReadExpiry(stored);
      if (!expiry) return platform::Forward(expiry);
      checked_token_ = stored;
      checked_expiry_ = *expiry;
    }
    if (ValidAt(now(), checked_expiry_)) return stored;
  }
  const auto rt = Lookup(cfg, "refresh-token");
  if (rt.empty()) return Fail(ErrorKind::kNotFound, msg::kCannotRefresh);
  // Discovery runs anew for each refresh; the token URL is not kept between calls.
  auto tokenURL = tokenEndpoint(*client, Lookup(cfg, "idp-issuer-url"));
  if (!tokenURL) return platform::Forward(tokenURL);
  const platform::oauth2::Config config{Lookup(cfg, "client-id"), Lookup(cfg, "client-secret"),
                                        *tokenURL};
  auto token = platform::oauth2::RefreshToken(config, *client, rt);
  if (!token) return std::unexpected(Reworded(token.error(), msg::kRefreshFailed));
  const auto id = token->Extra("id_token");
  if (!id || !id->IsString()) return Fail(ErrorKind::kProtocol, msg::kNoIdToken);
  // The changes go into a copy, so every failure from here on leaves cfg as it was and the next
  // call starts from the old tokens.
  ConfigMap newCfg = cfg;
  // A refresh response may leave out the refresh token, and then the old one stays in force.
  if (!token->refresh_token.empty() && token->refresh_token != rt) {
    newCfg["refresh-token"] = token->refresh_token;
  }
  newCfg["id-token"] = std::string(id->AsString());
  // Has to succeed before cfg changes: otherwise this process would use tokens that the saved
  // configuration does not hold.
  if (auto saved = persister->Persist(newCfg); !saved) {
    return std::unexpected(Reworded(saved.error(), msg::kPersistFailed));
  }
  cfg = std::move(newCfg);
  // The result is copied out while the lock is still held. Its expiry is not tested here; the next
  // call does that.
  return cfg["id-token"];
}

// --- the transport wrapper ---

Result<platform::nethttp::Response> roundTripper::RoundTrip(const platform::nethttp::Request& req) {
  // An Authorization header that is present but empty counts as none and gets the token.
  if (!req.header.Get("Authorization").empty()) return wrapped->RoundTrip(req);
  auto token = provider->idToken();
  // Without a token the request is not sent at all.
  if (!token) return platform::Forward(token);
  // A copy, so that the caller's request stays as it was and can be sent again.
  platform::nethttp::Request r2 = req;
  r2.header.Set("Authorization", "Bearer " + *token);
  return wrapped->RoundTrip(r2);
}

std::shared_ptr<platform::nethttp::RoundTripper> roundTripper::WrappedRoundTripper() const {
  return wrapped;
}

// --- the cache ---

std::unique_ptr<clientCache> newClientCache() { return std::make_unique<clientCache>(); }

std::pair<std::shared_ptr<openstackAuthProvider>, bool> clientCache::getClient(
    const std::string& clusterAddress, const std::string& issuer, const std::string& clientID) {
  // Lookups share the lock and can run side by side. Within this class the name cache means the
  // member map, not the global pointer of the same name.
  std::shared_lock lock(mu);
  const auto it = cache.find(cacheKey{clusterAddress, issuer, clientID});
  if (it == cache.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<openstackAuthProvider> clientCache::setClient(
    const std::string& clusterAddress, const std::string& issuer, const std::string& clientID,
    std::shared_ptr<openstackAuthProvider> client) {
  std::unique_lock lock(mu);
  // try_emplace leaves an existing entry alone. If two threads both missed in getClient and each
  // built a provider, the first to get here stores its own, and both receive that one.
  return cache.try_emplace(cacheKey{clusterAddress, issuer, clientID}, std::move(client))
      .first->second;
}

// --- the factory and its registration ---

Result<std::shared_ptr<platform::auth::AuthProvider>> newOpenstackAuthProvider(
    const std::string& clusterAddress, const ConfigMap& cfg,
    std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister) {
  // The issuer and the client ID are part of the cache key, so they are checked before the lookup,
  // even when a provider already exists.
  const auto issuer = Lookup(cfg, "idp-issuer-url");
  if (issuer.empty())
    return Fail(ErrorKind::kInvalidInput, fmt::format(msg::kMustProvide, "idp-issuer-url"));
  const auto clientID = Lookup(cfg, "client-id");
  if (clientID.empty())
    return Fail(ErrorKind::kInvalidInput, fmt::format(msg::kMustProvide, "client-id"));
  // A hit returns the provider with the configuration and persister it was built with; those
  // passed to this call are not used.
  if (auto [cached, found] = cache->getClient(clusterAddress, issuer, clientID); found) {
    return cached;
  }
  if (!Lookup(cfg, "extra-scopes").empty() && platform::log::V(2)) {
    platform::log::Info(msg::kExtraScopes, "extra-scopes");
  }
  platform::auth::TransportConfig tls;
  tls.ca_file = Lookup(cfg, "idp-certificate-authority");
  tls.timeout = kIssuerRequestTimeout;
  if (const auto data = Lookup(cfg, "idp-certificate-authority-data"); !data.empty()) {
    auto certAuthData = platform::encoding::DecodeStdBase64(data);
    // Bad base64 ends the call before anything is cached, so a later call with corrected data
    // starts afresh.
    if (!certAuthData) return platform::Forward(certAuthData);
    tls.ca_data = std::move(*certAuthData);
  }
  auto transport = platform::auth::NewTransport(tls);
  if (!transport) return platform::Forward(transport);
  auto hc = std::make_shared<platform::nethttp::Client>(std::move(*transport));
  auto provider = std::make_shared<openstackAuthProvider>(
      std::move(hc), [] { return std::chrono::system_clock::now(); }, cfg, std::move(persister));
  // Returns what the cache holds, which may be another thread's provider instead of the one just
  // built.
  return cache->setClient(clusterAddress, issuer, clientID, std::move(provider));
}

void RegisterOpenstackAuthProvider() {
  // Has to come before the registration, because the factory dereferences cache without a null
  // check.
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
[[maybe_unused]] const bool registeredAtStart = (RegisterOpenstackAuthProvider(), true);
}  // namespace

}  // namespace openstack
