/*
 * Checks parseRFC3339 and formatRFC3339Seconds. Real date-times with Z or a numeric offset must
 * parse to the UTC instant that utc builds. Texts outside the strict form, or whose instant falls
 * outside years 0001 to 9999 in UTC, must give no value. Formatting writes UTC cut to whole
 * seconds.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombrel;
using namespace std::chrono;

namespace {

// Builds the expected instant with std::chrono's own calendar, not the parser under test. The time
// parts are added as plain durations to midnight of the date, and they default to zero.
MicroTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long long us = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

}  // namespace

TEST(RFC3339, ReadsRealDatesAndTimes) {
  struct Case {
    std::string text;
    MicroTime want;
  };
  // An offset is subtracted to reach UTC: 08:05+01:00 is 07:05Z, and 23:05-08:00 on the 8th is
  // 07:05 on the 9th. A short fraction is scaled up, so .5 is 500000 microseconds. +23:59 moves
  // midnight back to 00:01 of the day before.
  const std::vector<Case> cases = {
      {"2025-03-09T07:05:00Z", utc(2025, 3, 9, 7, 5, 0)},
      {"2025-03-09T08:05:00.999999+01:00", utc(2025, 3, 9, 7, 5, 0, 999999)},
      {"2025-03-09T08:05:00.5+01:00", utc(2025, 3, 9, 7, 5, 0, 500000)},
      {"2025-03-08T23:05:00.000001-08:00", utc(2025, 3, 9, 7, 5, 0, 1)},
      {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29)},
      {"2400-02-29T00:00:00Z", utc(2400, 2, 29)},
      {"1970-01-01T00:00:00Z", utc(1970, 1, 1)},
      {"1969-12-31T23:59:59.5Z", utc(1969, 12, 31, 23, 59, 59, 500000)},
      {"0001-01-01T00:00:00Z", utc(1, 1, 1)},
      {"0001-01-01T00:30:00-01:00", utc(1, 1, 1, 1, 30)},
      {"9999-12-31T23:59:59.999999Z", utc(9999, 12, 31, 23, 59, 59, 999999)},
      {"9999-12-31T23:30:00+01:00", utc(9999, 12, 31, 22, 30)},
      {"2025-01-01T00:00:00+23:59", utc(2024, 12, 31, 0, 1)},
      {"2025-01-01T00:00:00-00:00", utc(2025, 1, 1)},
  };
  for (const Case& c : cases) {
    auto got = parseRFC3339(c.text);
    // ASSERT stops this case before the empty optional is dereferenced on the next line.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RFC3339, RefusesTextsThatNameNoRealInstant) {
  // Some limits are checked after the offset is applied. 0001-01-01T00:30+01:00 is 23:30 on the
  // day before year 1, and 9999-12-31T23:30-01:00 reaches year 10000. Year 0000 is refused as
  // written, even when its offset would land in year 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2023-02-29T12:00:00Z", "29 February outside a leap year"},
      {"1900-02-29T12:00:00Z", "29 February in a century year"},
      {"2100-02-29T12:00:00Z", "29 February in the next century year"},
      {"2025-04-31T12:00:00Z", "31 April"},
      {"2025-00-10T12:00:00Z", "month 0"},
      {"2025-13-10T12:00:00Z", "month 13"},
      {"2025-01-00T12:00:00Z", "day 0"},
      {"2025-01-10T24:00:00Z", "hour 24"},
      {"2025-01-10T12:60:00Z", "minute 60"},
      {"2016-12-31T23:59:60Z", "a leap second"},
      {"2025-01-10T12:00:00+24:00", "offset hours 24"},
      {"2025-01-10T12:00:00+01:60", "offset minutes 60"},
      {"0000-06-01T12:00:00Z", "year 0000"},
      {"0000-12-31T23:30:00-01:00", "year 0000 even where its offset moves it into year 1"},
      {"0001-01-01T00:30:00+01:00", "before year 1 in UTC"},
      {"9999-12-31T23:30:00-01:00", "after year 9999 in UTC"},
      {"2025-01-10t12:00:00Z", "a lower-case t"},
      {"2025-01-10T12:00:00z", "a lower-case z"},
      {"2025-01-10T12:00:00.1234567Z", "seven fraction digits"},
      {"2025-01-10T12:00:00.Z", "a dot without digits"},
      {"2025-01-10T12:00:00", "no zone"},
      {" 2025-01-10T12:00:00Z", "a blank before"},
      {"2025-01-10T12:00:00Z ", "a blank after"},
      {"2025-01-10T12:00:00+0100", "an offset without colon"},
      {"2025-01-10T12:00:00+01:00:00", "an offset too long"},
      {"2025-1-10T12:00:00Z", "a one-digit month"},
      {"2025-01-10 12:00:00Z", "a blank for the T"},
      {"+025-01-10T12:00:00Z", "a sign in the year"},
      {"", "empty"},
  };
  for (const auto& [text, what] : cases) {
    EXPECT_FALSE(parseRFC3339(text).has_value()) << what;
  }
}

TEST(RFC3339, WritesUTCToWholeSeconds) {
  // The fraction is dropped, not rounded, so 59.999999 gives 59.
  EXPECT_EQ(formatRFC3339Seconds(utc(2025, 3, 9, 7, 5, 0, 999999)), "2025-03-09T07:05:00Z");
  EXPECT_EQ(formatRFC3339Seconds(utc(1, 1, 1)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Seconds(utc(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59Z");
  // Before the epoch, cutting goes toward the earlier second. Cutting toward zero would print
  // 1970-01-01T00:00:00Z here.
  EXPECT_EQ(formatRFC3339Seconds(utc(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59Z");
  // A round trip turns the +01:00 offset into Z and loses the fraction.
  EXPECT_EQ(formatRFC3339Seconds(*parseRFC3339("2025-03-09T08:05:00.999999+01:00")),
            "2025-03-09T07:05:00Z");
}
