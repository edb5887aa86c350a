// The traffic snapshot file (schema version 1): the byte counts of each device
// of the home network over one accounting period. `validateTrafficJSON` is the
// one validation that the reader (the traffic result) and the writers (the
// nlbwmon import, the atomic writer) all apply: it takes the file's bytes and
// the current time and returns the normalised snapshot, or an error whose text
// is the message of the first rule that the bytes break and nothing else.
//
// The rule functions below it are exported for the import, which applies the
// byte rule to its rows. Everything here is pure and thread-safe; the only
// shared things read are the compiled patterns.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_strict.h"
#include "base/rfc3339.h"

namespace re2 {
class RE2;
}

namespace ombrel {

// The largest byte count, and the largest sum of counts: 2^53-1.
inline constexpr std::uint64_t kTrafficMaxBytes = 9007199254740991;
inline constexpr std::size_t kTrafficMaxDevices = 1024;

// The snapshot in the form in which the dashboard uses it.
struct NormalisedSnapshot {
  std::string source;       // trimmed
  std::string scope;        // trimmed
  MicroTime observed_dt;    // the observation instant with its fraction; never encoded
  std::string observed_at;  // time texts: UTC to whole seconds (trafficISO)
  std::string period_start;
  std::string period_end;
  json::array devices;         // objects of id, label, address, rx_bytes, tx_bytes (uint64),
                               // largest rx_bytes + tx_bytes first, then by id
  std::uint64_t rx_total = 0;  // the sums of the devices' counts, each at most 2^53-1
  std::uint64_t tx_total = 0;
};

// Reads and validates the traffic file's bytes (UTF-8, one strict JSON object,
// then the document rules). Pass the bytes by move where they are not needed
// afterwards: the reader keeps them while it works.
Result<NormalisedSnapshot> validateTrafficJSON(std::string bytes,
                                               std::chrono::system_clock::time_point now);

// Applies the document rules to a decoded object whose numbers keep their
// literal text. A value that is not an object fails as the file would.
Result<NormalisedSnapshot> validateTrafficDocument(StrictValue document,
                                                   std::chrono::system_clock::time_point now);

// Nothing when every member name of `object` is in `allowed`; else the error
// for an unknown member of the top level (empty `path`) or of the object at
// `path` ("devices[3]").
Status trafficFields(StrictValue object, std::string_view path,
                     std::span<const std::string_view> allowed);

// The text rule: a string, trimmed of White_Space, not empty, at most
// `maxChars` code points, free of category C characters and, when `pattern` is
// given, matching it whole. Returns the trimmed text; messages name `name`.
Result<std::string> trafficText(StrictValue value, std::string_view name, std::size_t maxChars,
                                const re2::RE2* pattern);

// The byte rule: a JSON number written as a whole number, not negative, at most
// 2^53-1. Messages name `name` ("devices[0].rx_bytes", "Row 3 rx_bytes").
Result<std::uint64_t> trafficBytes(StrictValue value, std::string_view name);

// The timestamp rule: a string of at most 40 bytes in the RFC 3339 form of the
// timestamp pattern that names a real instant of years 1 to 9999 in UTC.
Result<MicroTime> trafficTimestamp(StrictValue value, std::string_view name);

// The time text of an instant: UTC, truncated to the second, 20 characters
// ("2025-03-09T07:05:00Z").
std::string trafficISO(MicroTime t);

}  // namespace ombrel
