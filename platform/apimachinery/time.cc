/*
 * Implements instants as seconds since the Unix epoch plus nanoseconds, with printing and strict
 * RFC 3339 parsing. Both printers get calendar fields from CivilFromUnix: String first adds the
 * zone's offset, while FormatRFC3339 stays in UTC. ParseRFC3339 goes the other way, reading fields
 * at fixed positions, then the fraction and offset, and subtracting the offset to reach UTC. Zones
 * are compared by address, so Local and UTC each hand out one object for the whole process.
 */
#include "platform/apimachinery/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/apimachinery/errors.h"

namespace platform::apimachinery {

namespace {

namespace chrono = std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Rounds down, where C++ division rounds toward zero. For -1 / 86400 the quotient is 0 with a
// remainder, and the signs differ, so the result is -1: the day before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

Civil CivilFromUnix(std::int64_t seconds) {
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  // Cannot be negative, because days was rounded down. For seconds = -1, days is -1 and in_day is
  // -1 + 86400 = 86399, which is 23:59:59.
  const auto in_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  const chrono::year_month_day ymd{chrono::sys_days{chrono::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          in_day / 3600,
          in_day / 60 % 60,
          in_day % 60};
}

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t width, int& value) {
  // Makes short input a plain mismatch instead of a read past the end. On a bad character value
  // may already hold the digits before it, so callers use it only after true.
  if (pos + width > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// A position past the end counts as a mismatch, so callers can probe without checking the length
// first.
bool Literal(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// Parses the fraction after the seconds, if any; leaves pos after it.
bool Fraction(std::string_view s, std::size_t& pos, std::int32_t& nanos) {
  nanos = 0;
  if (!Literal(s, pos, '.')) return true;
  std::size_t digits = 0;
  // The worth of the first digit in nanoseconds: ".5" gives 5 * 100000000. After nine digits the
  // scale has dropped to 0, so further digits are accepted but add nothing.
  std::int32_t scale = 100000000;
  for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
    nanos += (s[pos] - '0') * scale;
    scale /= 10;
  }
  // A dot with no digit after it is an error.
  return digits > 0;
}

// Parses "Z" or "+hh:mm"/"-hh:mm" at pos, which must end the text.
bool Offset(std::string_view s, std::size_t pos, std::int64_t& offset_seconds) {
  if (Literal(s, pos, 'Z')) {
    offset_seconds = 0;
    return pos + 1 == s.size();
  }
  if (!Literal(s, pos, '+') && !Literal(s, pos, '-')) return false;
  int hours = 0, minutes = 0;
  // Sign, two digits, colon and two digits take six characters, so the text must end at pos + 6.
  if (!Digits(s, pos + 1, 2, hours) || !Literal(s, pos + 3, ':') ||
      !Digits(s, pos + 4, 2, minutes) || pos + 6 != s.size() || hours > 23 || minutes > 59) {
    return false;
  }
  offset_seconds = (hours * 3600 + minutes * 60) * (s[pos] == '-' ? -1 : 1);
  return true;
}

}  // namespace

const Location* Local() {
  // A function-local static is created once, on first use, even when several threads call at the
  // same time.
  static const Location local{"Local"};
  return &local;
}

const Location* UTC() {
  static const Location utc{"UTC"};
  return &utc;
}

// UTC is stored as nullptr, the same as in a default-made time. Without this, two equal UTC
// instants could differ under the defaulted operator==, which compares the zone pointers.
Time::Time(std::int64_t unix_seconds, std::int32_t nanos, const Location* zone)
    : seconds_(unix_seconds), nanos_(nanos), zone_(zone == UTC() ? nullptr : zone) {}

Time Time::Unix(std::int64_t unix_seconds, std::int32_t nanos) {
  return Time(unix_seconds, nanos, Local());
}

bool Time::IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }

bool Time::Equal(const Time& other) const {
  return seconds_ == other.seconds_ && nanos_ == other.nanos_;
}

std::string Time::String() const {
  std::int64_t offset = 0;
  std::string zone_name = "UTC";
  if (zone_ == Local()) {
    const auto t = static_cast<std::time_t>(seconds_);
    std::tm tm{};
    // Asks for the offset at this very instant, so daylight saving is followed. If the call fails,
    // the time is printed as UTC.
    if (localtime_r(&t, &tm) != nullptr) {
      offset = tm.tm_gmtoff;
      zone_name = tm.tm_zone != nullptr ? tm.tm_zone : "";
    }
  }
  // Shifting the seconds lets the UTC calendar code produce local fields: 10:00 with an offset of
  // 7200 comes out as 12:00.
  const Civil c = CivilFromUnix(seconds_ + offset);
  // The sign is printed separately, so the divisions below work on a positive number: -12600
  // becomes "-0330".
  const std::int64_t abs_offset = offset < 0 ? -offset : offset;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos_ != 0) out += fmt::format(".{:09}", nanos_);
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', abs_offset / 3600,
                     abs_offset / 60 % 60, zone_name);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  const Civil c = CivilFromUnix(t.UnixSeconds());
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Literal(text, 4, '-') || !Digits(text, 5, 2, month) ||
      !Literal(text, 7, '-') || !Digits(text, 8, 2, day) || !Literal(text, 10, 'T') ||
      !Digits(text, 11, 2, hour) || !Literal(text, 13, ':') || !Digits(text, 14, 2, minute) ||
      !Literal(text, 16, ':') || !Digits(text, 17, 2, second)) {
    return std::unexpected(TimeParseError(text, "not of the form YYYY-MM-DDTHH:MM:SS"));
  }
  const chrono::year_month_day ymd{chrono::year{year}, chrono::month{static_cast<unsigned>(month)},
                                   chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years, so 30 February fails here. A leap second, 60, is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(TimeParseError(text, "date or time out of range"));
  }
  // The length of "YYYY-MM-DDTHH:MM:SS", where a fraction or the offset begins.
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  std::int64_t offset = 0;
  if (!Fraction(text, pos, nanos) || !Offset(text, pos, offset)) {
    return std::unexpected(TimeParseError(text, "bad fraction or zone offset"));
  }
  const std::int64_t days = chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus its offset is UTC: for 12:00:00+02:00 the time of day is 43200 - 7200 = 36000
  // seconds, or 10:00:00.
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time(seconds, nanos, Local());
}

}  // namespace platform::apimachinery
