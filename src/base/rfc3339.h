// RFC 3339 date and time texts, as the traffic file holds them: read by hand
// into an instant with microseconds, with the calendar checked (no library
// call that would quietly roll 30 February over into March), and written as
// the 20-character UTC text to whole seconds ("2025-03-09T07:05:00Z").
//
// Instants are microseconds since the Unix epoch, which covers years 1 to 9999
// (nanosecond clock values do not). All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;

// Reads exactly "YYYY-MM-DDTHH:MM:SS", an optional fraction of one to six
// digits, then "Z" or an offset "+HH:MM" / "-HH:MM", and applies the offset.
// None for any other shape, and for a text that names no real instant: a month
// or day outside the calendar (29 February only in leap years), hour above 23,
// minute above 59, second 60, offset hours above 23 or minutes above 59, the
// year 0000, or an instant in UTC before year 1 or after year 9999.
std::optional<MicroTime> parseRFC3339(std::string_view text);

// `t` in UTC, truncated to the second: "YYYY-MM-DDTHH:MM:SSZ".
std::string formatRFC3339Seconds(MicroTime t);

}  // namespace ombrel
