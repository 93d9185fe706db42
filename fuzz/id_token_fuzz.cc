// Fuzzes the reading of a stored ID token's expiry. Byte 0 picks what the rest
// of the input is:
//   0: a whole ID token, split into its three JWT parts by the provider;
//   1: the claims JSON, put into a JWT as its payload;
//   2: the JSON text of an "exp" value, read as a jsonTime.
// Split and claims results are compared with a plain reading: a token of other
// than three parts fails, an integer "exp" is the expiry, a number with a
// fraction is truncated, a claim of another JSON type fails, and the time
// written by MarshalJSON reads back as the same time.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/json_reference.h"
#include "fuzz/reference_base64.h"
#include "pkg/openstack/kubectl_veltra_plugin.h"

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kNow = 1'765'850'000;  // The fixed clock of every check.

std::chrono::system_clock::time_point Now() { return sys_seconds{seconds{kNow}}; }

// An unsigned JWT around the given claims text.
std::string JWT(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + fuzz::EncodeBase64(claims, fuzz::kURLAlphabet, false) + ".c2ln";
}

void FuzzWholeToken(const std::string& token) {
  const auto usable = openstack::idTokenExpired(Now, token);
  size_t dots = 0;
  for (char c : token) dots += c == '.' ? 1 : 0;
  if (dots != 2) {
    FUZZ_CHECK(!usable.has_value());
    FUZZ_CHECK(usable.error().Text() == "ID Token is not a valid JWT");
  }
}

// What a plain reading of the claims says about the token: usable, expired,
// or refused; "unknown" (no check) for an exp form this reading does not model.
enum class Verdict { kUsable, kExpired, kRefused, kUnknown };

Verdict ReadVerdict(std::string_view claims_text) {
  const auto claims = fuzz::ReadReference(claims_text);
  if (!claims) return Verdict::kRefused;
  if (claims->is_null()) return Verdict::kExpired;
  if (!claims->is_object()) return Verdict::kRefused;
  const auto exp = claims->find("exp");
  if (exp == claims->end()) return Verdict::kExpired;
  if (exp->is_null() || exp->is_boolean() || exp->is_array() || exp->is_object()) {
    return Verdict::kRefused;
  }
  // nlohmann reads a number without sign as unsigned. Above the int64 range a
  // number reads as a float, and a float out of that range as the earliest
  // time, so such a token is never taken for valid.
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<std::uint64_t>();
    return value <= INT64_MAX && kNow + 10 < static_cast<std::int64_t>(value) ? Verdict::kUsable
                                                                              : Verdict::kExpired;
  }
  if (exp->is_number_integer()) {
    return kNow + 10 < exp->get<std::int64_t>() ? Verdict::kUsable : Verdict::kExpired;
  }
  if (exp->is_number_float()) {
    const double whole = std::trunc(exp->get<double>());
    return static_cast<double>(kNow + 10) < whole && whole < 0x1p63 ? Verdict::kUsable
                                                                    : Verdict::kExpired;
  }
  return Verdict::kUnknown;  // a string holding a number
}

void FuzzClaims(std::string_view claims) {
  const auto usable = openstack::idTokenExpired(Now, JWT(claims));
  switch (ReadVerdict(claims)) {
    case Verdict::kUsable:
      FUZZ_CHECK(usable.has_value() && *usable);
      break;
    case Verdict::kExpired:
      FUZZ_CHECK(usable.has_value() && !*usable);
      break;
    case Verdict::kRefused:
      FUZZ_CHECK(!usable.has_value() && !usable.error().Text().empty());
      break;
    case Verdict::kUnknown:
      break;
  }
}

void FuzzJSONTime(std::string_view text) {
  openstack::jsonTime time;
  if (!time.UnmarshalJSON(text)) {
    FUZZ_CHECK(time.time == openstack::jsonTime::kZero);
    return;
  }
  openstack::jsonTime again;
  FUZZ_CHECK(again.UnmarshalJSON(time.MarshalJSON()).has_value());
  FUZZ_CHECK(again.time == time.time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      FuzzWholeToken(rest);
      break;
    case 1:
      FuzzClaims(rest);
      break;
    default:
      FuzzJSONTime(rest);
      break;
  }
  return 0;
}
