/*
 * Reads and writes RFC 3339 timestamps with std::chrono calendar types. parseRFC3339 first checks
 * the fixed separator positions and reads each field with digits. It then reads an optional
 * fraction and a zone, and only then builds a year_month_day, so date.ok() rejects impossible
 * days. The result is shifted by the offset and bounded to the years 1 to 9999 in UTC.
 * formatRFC3339Seconds floors to days and seconds, so instants before the epoch still split into a
 * correct date and time of day.
 */
#include "base/rfc3339.h"

#include <fmt/format.h>

namespace ombrel {

namespace {

using namespace std::chrono;

// The value of the `count` ASCII digits at `pos`, or -1 when one is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t count) {
  // The caller must ensure pos + count <= s.size(). parseRFC3339 guarantees this through its
  // length checks.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool at(std::string_view s, std::size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

}  // namespace

std::optional<MicroTime> parseRFC3339(std::string_view text) {
  constexpr std::size_t kDateTimeLength = 19;  // YYYY-MM-DDTHH:MM:SS
  // At least 20 characters: the 19 fixed ones plus a zone of at least "Z". This keeps every digits
  // call on the date and time in range.
  if (text.size() < kDateTimeLength + 1) return std::nullopt;
  if (!at(text, 4, '-') || !at(text, 7, '-') || !at(text, 10, 'T') || !at(text, 13, ':') ||
      !at(text, 16, ':')) {
    return std::nullopt;
  }
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Month and day are only checked for being non-negative here. Month 13 or 31 April are left to
  // date.ok() below. y < 1 rejects the year 0000.
  if (y < 1 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return std::nullopt;
  }

  std::size_t pos = kDateTimeLength;
  microseconds fraction{0};
  if (at(text, pos, '.')) {
    ++pos;
    std::size_t count = 0;
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A seventh fraction digit rejects the text rather than being truncated.
      if (++count > 6) return std::nullopt;
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales the fraction to microseconds: ".5" gives count 1 and value 5, which becomes 500000.
    for (; count < 6; ++count) value *= 10;
    fraction = microseconds(value);
  }

  minutes offset{0};
  if (at(text, pos, 'Z')) {
    ++pos;
  } else if (at(text, pos, '+') || at(text, pos, '-')) {
    // The offset must end the text exactly. This also keeps the digits reads at pos + 1 and pos +
    // 4 in range.
    if (text.size() != pos + 6 || text[pos + 3] != ':') return std::nullopt;
    const int oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    // The offset is subtracted below to get UTC, so "10:00:00+02:00" becomes 08:00 UTC.
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Rejects anything after a "Z".
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  const MicroTime t = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction - offset;
  constexpr MicroTime kFirst = sys_days(year(1) / January / 1);
  constexpr MicroTime kPastLast = sys_days(year(10000) / January / 1);
  // Checked after the offset is applied: "0001-01-01T00:30:00+01:00" falls before year 1 in UTC
  // and is refused.
  if (t < kFirst || t >= kPastLast) return std::nullopt;
  return t;
}

std::string formatRFC3339Seconds(MicroTime t) {
  // floor rather than a truncating cast, so one microsecond before the epoch gives 1969-12-31 and
  // 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(floor<seconds>(t) - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace ombrel
