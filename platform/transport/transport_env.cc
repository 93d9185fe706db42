#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/base/quote.h"
#include "platform/log/log.h"
#include "platform/transport/options.h"
#include "platform/transport/proxy.h"

namespace platform::transport {

namespace {

constexpr int kDefaultReadIdleSeconds = 30;
constexpr int kDefaultPingTimeoutSeconds = 15;
// Longer settings are cut to ten years, which keeps the sums in range.
constexpr std::int64_t kMaxSeconds = 10ll * 365 * 24 * 3600;

// Parses a decimal integer with an optional sign, as a 64-bit value.
Result<std::int64_t> ParseInt(const std::string& s) {
  const auto fail = [&](const char* why) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("strconv.Atoi: parsing {}: {}", Quote(s), why));
  };
  std::size_t i = s.starts_with('+') || s.starts_with('-') ? 1 : 0;
  if (i == s.size()) return fail("invalid syntax");
  // The magnitude of the most negative value; checked before it can wrap.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    const auto digit = static_cast<std::uint64_t>(s[i] - '0');
    if (value > (kLimit - digit) / 10) return fail("value out of range");
    value = value * 10 + digit;
  }
  const bool negative = s.starts_with('-');
  if (!negative && value == kLimit) return fail("value out of range");
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// A whole number of seconds from the environment, or the default with a
// warning when the value is not an integer.
std::int64_t SecondsFromEnv(env::Env& env, const char* name, int fallback, bool log_notices) {
  const std::string text = env.LookupEnv(name).value_or("");
  if (text.empty()) return fallback;
  auto value = ParseInt(text);
  if (!value) {
    if (log_notices) {
      platform::log::Warning("Illegal {}({}): {}. Default value {} is used", name, Quote(text),
                             value.error().Text(), fallback);
    }
    return fallback;
  }
  return std::min(*value, kMaxSeconds);
}

void ConfigureHTTP2(env::Env& env, TransportOptions& options, bool log_notices) {
  if (!env.LookupEnv("DISABLE_HTTP2").value_or("").empty()) {
    if (log_notices) platform::log::Info("HTTP2 has been explicitly disabled");
    options.disable_http2 = true;
    return;
  }
  const auto read_idle =
      SecondsFromEnv(env, "HTTP2_READ_IDLE_TIMEOUT_SECONDS", kDefaultReadIdleSeconds, log_notices);
  const auto ping =
      SecondsFromEnv(env, "HTTP2_PING_TIMEOUT_SECONDS", kDefaultPingTimeoutSeconds, log_notices);
  // Zero or less turns the health check off; a ping timeout of zero or less
  // means the default.
  options.http2_health.read_idle = std::chrono::seconds(read_idle > 0 ? read_idle : 0);
  options.http2_health.ping_timeout =
      std::chrono::seconds(ping > 0 ? ping : kDefaultPingTimeoutSeconds);
}

}  // namespace

TransportOptions TransportOptionsFromEnvironment(env::Env& env, bool log_notices) {
  TransportOptions options;
  options.env = &env;
  options.proxy = [config = ProxyConfig::FromEnvironment(env)](const nethttp::URL& url) {
    return config.ProxyFor(url);
  };
  ConfigureHTTP2(env, options, log_notices);
  return options;
}

}  // namespace platform::transport
