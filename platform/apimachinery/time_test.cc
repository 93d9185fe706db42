/*
 * Tests the time type: its zero value, printing, RFC 3339 parsing and the two kinds of equality.
 * Most cases use one fixed instant, written in several offsets or shown in several zones. Where
 * the local zone affects the result, a guard object sets TZ for the test and puts the old value
 * back at its end.
 */
#include "platform/apimachinery/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace platform::apimachinery {
namespace {

// Sets TZ for one test, so "local" is a known zone without any zone database.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, since localtime_r need not do that itself.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set before is removed, which is not the same as setting it to an
      // empty value.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr std::int64_t kMay1At10 = 1714557600;  // 2024-05-01T10:00:00Z

TEST(TimeTest, DefaultIsZeroAndUnixEpochIsNot) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Zone(), UTC());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  // One nanosecond past the zero instant is already a real time.
  EXPECT_FALSE(Time::Unix(Time().UnixSeconds(), 1).IsZero());
}

TEST(TimeTest, FormatsUTCWithWholeSeconds) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* want;
  } cases[] = {
      {kMay1At10, 0, "2024-05-01T10:00:00Z"},
      {kMay1At10, 999999999, "2024-05-01T10:00:00Z"},  // truncated, not rounded
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  // POSIX counts this offset westward, so "XYZ-2" is two hours ahead of UTC. The output must not
  // shift with it.
  ScopedTZ tz("XYZ-2");
  // In the case before the epoch, -1 second plus half a second is 23:59:59.5, printed as 59
  // because the fraction is cut off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(Time::Unix(c.seconds, c.nanos)), c.want);
  }
}

TEST(TimeTest, ParsesRFC3339IntoLocalTime) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
  } cases[] = {
      {"2024-05-01T10:00:00Z", kMay1At10, 0},
      {"2024-05-01T12:00:00+02:00", kMay1At10, 0},
      {"2024-04-30T23:00:00-11:00", kMay1At10, 0},
      {"2024-05-01T10:00:00.5Z", kMay1At10, 500000000},
      {"2024-05-01T10:00:00.123456789Z", kMay1At10, 123456789},
      {"0001-01-01T00:00:00Z", Time().UnixSeconds(), 0},
  };
  // The first three texts are one instant: 12:00 less 2 hours, and 23:00 the day before plus 11
  // hours, are both 10:00 UTC. The last one must match the zero time's seconds exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->UnixSeconds(), c.seconds);
    EXPECT_EQ(t->Nanos(), c.nanos);
    // The offset in the text fixes the instant only; the zone of the result is local whatever was
    // written.
    EXPECT_EQ(t->Zone(), Local());
  }
}

TEST(TimeTest, RejectsAnythingElse) {
  // Covers missing parts, wrong separators or letter case, values out of range, malformed offsets,
  // an empty fraction and trailing text.
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01 10:00:00Z",
      "2024-05-01T10:00:00",
      "2024-05-01t10:00:00Z",
      "2024-05-01T10:00:00z",
      "2024-02-30T10:00:00Z",
      "2024-13-01T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00Zjunk",
      "24-05-01T10:00:00Z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos);
  }
}

TEST(TimeTest, PrintsInItsZoneAndCopiesWithIt) {
  ScopedTZ tz("XYZ-2");
  const Time local = Time::Unix(kMay1At10);
  EXPECT_EQ(local.String(), "2024-05-01 12:00:00 +0200 XYZ");
  EXPECT_EQ(Time(kMay1At10, 5, UTC()).String(), "2024-05-01 10:00:00.000000005 +0000 UTC");

  const Time copy = local;
  EXPECT_EQ(copy, local);
  EXPECT_EQ(copy.Zone(), local.Zone());
  EXPECT_EQ(copy.String(), local.String());
  // The same instant in another zone is Equal but not identical.
  EXPECT_TRUE(Time(kMay1At10, 0, UTC()).Equal(local));
  // operator== also compares the zone, so the two differ here.
  EXPECT_NE(Time(kMay1At10, 0, UTC()), local);
}

}  // namespace
}  // namespace platform::apimachinery
