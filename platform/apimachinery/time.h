#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::apimachinery {

// A time zone. Zones are never changed once made, so times share them freely.
struct Location {
  std::string name;
};

// The zone the process runs in (the TZ environment variable, read by the C
// library), and UTC.
const Location* Local();
const Location* UTC();

// The API time type: an instant (seconds and nanoseconds since the Unix epoch)
// and the zone it is shown in. The default value is the zero time, the value
// that stands for "no time".
class Time {
 public:
  Time() = default;
  Time(std::int64_t unix_seconds, std::int32_t nanos, const Location* zone);

  static Time Unix(std::int64_t unix_seconds, std::int32_t nanos = 0);

  bool IsZero() const;
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  const Location* Zone() const { return zone_ != nullptr ? zone_ : UTC(); }
  Time InLocal() const { return Time(seconds_, nanos_, Local()); }

  // Same instant and same zone.
  bool operator==(const Time&) const = default;
  // Same instant, whatever the zones.
  bool Equal(const Time& other) const;

  // "2006-01-02 15:04:05 -0700 MST" in the time's own zone (nanoseconds shown
  // when there are any).
  std::string String() const;

 private:
  // 0001-01-01T00:00:00Z, the zero instant.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  const Location* zone_ = nullptr;  // nullptr means UTC
};

// RFC 3339 in UTC with whole seconds ("2024-05-01T10:00:00Z"); the zero time
// has no text form and is written as JSON null by the callers.
std::string FormatRFC3339(const Time& t);

// Reads an RFC 3339 date-time ("T" and "Z" upper case, optional fraction of a
// second, "Z" or a numeric offset) and holds the instant in the local zone.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace platform::apimachinery
