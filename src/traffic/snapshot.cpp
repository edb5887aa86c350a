/*
 * Checks a traffic snapshot document rule by rule and turns it into a NormalisedSnapshot.
 * validateTrafficJSON checks the encoding and that there is exactly one JSON object, then hands
 * that object to validateTrafficDocument. validateTrafficDocument checks the top-level members and
 * the three timestamps against each other and the clock. It then passes each device to
 * checkDevice, sharing one set of lower-cased ids, while it keeps the running totals itself. Every
 * step returns at the first broken rule, so the order of the checks decides which message a file
 * with several faults gets.
 */
#include "traffic/snapshot.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/ip.h"
#include "base/patterns.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace ombrel {

namespace {

using std::chrono::system_clock;

// The text limits count code points after trimming; the timestamp and address limits count bytes
// and are tested before the pattern match or parse.
constexpr std::size_t kSourceMaxChars = 48;
constexpr std::size_t kIDMaxChars = 64;
constexpr std::size_t kLabelMaxChars = 80;
constexpr std::size_t kTimestampMaxBytes = 40;
constexpr std::size_t kAddressMaxBytes = 45;
// observed_at may lie up to two minutes after now, and period_end up to two minutes after
// observed_at.
constexpr auto kClockSkew = std::chrono::minutes(2);

// schema_version is allowed here but is not in kRequiredTop, because it gets its own check with
// its own message.
constexpr std::array<std::string_view, 7> kTopFields = {
    "schema_version", "source", "scope", "observed_at", "period_start", "period_end", "devices"};
constexpr std::array<std::string_view, 6> kRequiredTop = {
    "source", "scope", "observed_at", "period_start", "period_end", "devices"};
constexpr std::array<std::string_view, 5> kDeviceFields = {"id", "label", "address", "rx_bytes",
                                                           "tx_bytes"};
constexpr std::array<std::string_view, 4> kRequiredDevice = {"id", "label", "rx_bytes", "tx_bytes"};

std::unexpected<Error> failf(fmt::format_string<std::string_view> format, std::string_view arg) {
  return fail(fmt::vformat(format, fmt::make_format_args(arg)));
}

// A byte sequence that is not well-formed UTF-8 counts as a control character, so broken text is
// refused even when validateTrafficDocument is called without the UTF-8 check of
// validateTrafficJSON.
bool hasControlCharacter(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune r = decodeUTF8(s, pos);
    if (!r.valid || unicode::isOther(r.rune)) return true;
    pos += r.size;
  }
  return false;
}

// The device's `address`: null when absent or null, else the canonical text.
Result<json::value> trafficAddress(std::optional<StrictValue> value, std::string_view path) {
  if (!value || value->isNull()) return json::value(nullptr);
  // The byte cap is tested before parsing, and the stored text is the address as IPAddress prints
  // it, not as the file wrote it.
  if (value->isString() && value->text().size() <= kAddressMaxBytes) {
    if (auto ip = IPAddress::parse(value->text())) return json::value(ip->toString());
  }
  return failf("{}.address must be an IP address or null.", path);
}

// The counts are kept as numbers for the totals and the sort, the id for ties in the sort, and
// object is what goes into the snapshot.
struct CheckedDevice {
  std::uint64_t rx;
  std::uint64_t tx;
  std::string id;
  json::object object;
};

// Device rules 1 to 8 for the device at `path`; the caller keeps the totals.
Result<CheckedDevice> checkDevice(StrictValue device, const std::string& path,
                                  std::unordered_set<std::string>& lowerIDs) {
  if (!device.isObject()) return failf("{} must be an object.", path);
  if (auto ok = trafficFields(device, path, kDeviceFields); !ok) return fail(ok.error());
  for (std::string_view name : kRequiredDevice) {
    if (!device.find(name)) return fail(fmt::format("{}.{} is required.", path, name));
  }
  auto id = trafficText(*device.find("id"), path + ".id", kIDMaxChars, &patterns().trafficID);
  if (!id) return fail(id.error());
  // Ids are compared in lower case, so "TV" and "tv" in one file are a duplicate; since no two
  // kept ids are then equal byte for byte, the sort's tie-break by id always decides.
  if (!lowerIDs.insert(toLowerUTF8(*id)).second) return failf("{}.id is used twice.", path);
  auto label = trafficText(*device.find("label"), path + ".label", kLabelMaxChars, nullptr);
  if (!label) return fail(label.error());
  // address is optional: find gives nothing when the member is absent, and trafficAddress maps
  // that to null, as it does an explicit null.
  auto address = trafficAddress(device.find("address"), path);
  if (!address) return fail(address.error());
  auto rx = trafficBytes(*device.find("rx_bytes"), path + ".rx_bytes");
  if (!rx) return fail(rx.error());
  auto tx = trafficBytes(*device.find("tx_bytes"), path + ".tx_bytes");
  if (!tx) return fail(tx.error());
  // The members are rebuilt from the checked values, so trimmed texts and the canonical address
  // replace what the file held.
  json::object object;
  object["id"] = *id;
  object["label"] = *label;
  object["address"] = std::move(*address);
  object["rx_bytes"] = *rx;
  object["tx_bytes"] = *tx;
  return CheckedDevice{*rx, *tx, std::move(*id), std::move(object)};
}

}  // namespace

Result<NormalisedSnapshot> validateTrafficJSON(std::string bytes, system_clock::time_point now) {
  if (!validUTF8(bytes)) return fail("The traffic file is not UTF-8 text.");
  auto read = readStrictJSON(std::move(bytes));
  if (!read) return fail("The traffic file is not valid JSON.");
  // A second value after the object, or a root that is not an object, is refused before any
  // document rule runs.
  if (read->trailing || !read->document.root().isObject()) {
    return fail("The traffic file must hold one JSON object.");
  }
  return validateTrafficDocument(read->document.root(), now);
}

Result<NormalisedSnapshot> validateTrafficDocument(StrictValue document,
                                                   system_clock::time_point now) {
  if (!document.isObject()) return fail("The traffic file must hold one JSON object.");
  // Unknown members are refused before schema_version is looked at, so a file with extra members
  // reports the unknown field first.
  if (auto ok = trafficFields(document, "", kTopFields); !ok) return fail(ok.error());
  auto schema = document.find("schema_version");
  // The number is compared as its literal text, so 1.0 or 1e0 fail although they equal 1; a
  // missing schema_version fails here rather than as a required field.
  if (!schema || !schema->isNumber() || schema->text() != "1") {
    return fail("schema_version must be 1.");
  }
  for (std::string_view name : kRequiredTop) {
    if (!document.find(name)) return failf("{} is required.", name);
  }

  NormalisedSnapshot snapshot;
  auto source =
      trafficText(*document.find("source"), "source", kSourceMaxChars, &patterns().trafficSource);
  if (!source) return fail(source.error());
  auto scope =
      trafficText(*document.find("scope"), "scope", kSourceMaxChars, &patterns().trafficSource);
  if (!scope) return fail(scope.error());
  auto observed = trafficTimestamp(*document.find("observed_at"), "observed_at");
  if (!observed) return fail(observed.error());
  auto start = trafficTimestamp(*document.find("period_start"), "period_start");
  if (!start) return fail(start.error());
  auto end = trafficTimestamp(*document.find("period_end"), "period_end");
  if (!end) return fail(end.error());
  // Compared in microseconds: a nanosecond clock value cannot hold years 1 to 9999.
  if (*observed > std::chrono::floor<std::chrono::microseconds>(now) + kClockSkew) {
    // With now at 12:00:00, an observed_at of 12:01:59 passes and one of 12:02:01 fails.
    return fail("observed_at is in the future. Check the clocks.");
  }
  // Equal start and end pass, so a period of zero length is allowed.
  if (*start > *end) return fail("period_start is after period_end.");
  if (*end > *observed + kClockSkew) return fail("period_end is after observed_at.");

  StrictValue devices = *document.find("devices");
  if (!devices.isArray()) return fail("devices must be a list.");
  if (devices.size() > kTrafficMaxDevices) return fail("devices has more than 1024 entries.");
  std::vector<CheckedDevice> checked;
  checked.reserve(devices.size());
  // Shared with checkDevice across the loop, so a duplicate id is caught between devices.
  std::unordered_set<std::string> lowerIDs;
  std::uint64_t rxTotal = 0, txTotal = 0;
  std::size_t index = 0;
  for (StrictValue device : devices) {
    auto one = checkDevice(device, fmt::format("devices[{}]", index++), lowerIDs);
    if (!one) return fail(one.error());
    const std::uint64_t rx = one->rx;
    const std::uint64_t tx = one->tx;
    // Tested by subtraction, so the test itself cannot overflow: with rxTotal at 2^53-10, an rx of
    // 9 passes and one of 10 fails.
    if (rx > kTrafficMaxBytes - rxTotal) {
      return fail("The rx_bytes total is too large (max 2^53-1).");
    }
    if (tx > kTrafficMaxBytes - txTotal) {
      return fail("The tx_bytes total is too large (max 2^53-1).");
    }
    rxTotal += rx;
    txTotal += tx;
    // The combined total must also stay within 2^53-1, which is the bound the sort's sums rely on.
    if (rxTotal > kTrafficMaxBytes - txTotal) {
      return fail("The combined total is too large (max 2^53-1).");
    }
    checked.push_back(std::move(*one));
  }
  // Largest combined count first, ties by id in byte order: devices with 5+5 and 3+8 bytes sort as
  // 11 before 10.
  std::sort(checked.begin(), checked.end(), [](const CheckedDevice& a, const CheckedDevice& b) {
    // Both counts are at most 2^53-1, so the sums cannot overflow.
    if (a.rx + a.tx != b.rx + b.tx) return a.rx + a.tx > b.rx + b.tx;
    return a.id < b.id;
  });

  snapshot.source = std::move(*source);
  snapshot.scope = std::move(*scope);
  // observed_dt keeps the microseconds for the age computed later; the texts below are cut to
  // whole seconds.
  snapshot.observed_dt = *observed;
  snapshot.observed_at = trafficISO(*observed);
  snapshot.period_start = trafficISO(*start);
  snapshot.period_end = trafficISO(*end);
  snapshot.rx_total = rxTotal;
  snapshot.tx_total = txTotal;
  snapshot.devices.reserve(checked.size());
  for (CheckedDevice& d : checked) snapshot.devices.emplace_back(std::move(d.object));
  return snapshot;
}

// Only the first unknown member is reported, and never by its name; the required members are
// checked by the caller.
Status trafficFields(StrictValue object, std::string_view path,
                     std::span<const std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) != allowed.end()) continue;
    if (path.empty()) return fail("Unknown top-level field in the traffic file.");
    return failf("{} has an unknown field.", path);
  }
  return {};
}

Result<std::string> trafficText(StrictValue value, std::string_view name, std::size_t maxChars,
                                const re2::RE2* pattern) {
  if (!value.isString()) return failf("{} must be a string.", name);
  // Trimming comes first, so a string of spaces is empty and the limit counts only the kept text.
  std::string_view text = trimWhiteSpace(value.text());
  if (text.empty()) return failf("{} must not be empty.", name);
  // Code points are counted, not bytes, so 80 accented letters pass although they take more than
  // 80 bytes.
  if (countRunes(text) > maxChars) {
    return fail(fmt::format("{} is longer than {} characters.", name, maxChars));
  }
  if (hasControlCharacter(text)) return failf("{} contains control characters.", name);
  if (pattern && !RE2::FullMatch(text, *pattern)) {
    return failf("{} contains characters that are not allowed.", name);
  }
  return std::string(text);
}

Result<std::uint64_t> trafficBytes(StrictValue value, std::string_view name) {
  if (!value.isNumber()) return failf("{} must be a whole number of bytes.", name);
  // A JSON number is a whole number exactly when it has no fraction and no
  // exponent, that is when every character after an optional minus sign is a
  // digit; it has no leading zeros, so a longer text is a larger number.
  std::string_view text = value.text();
  // The sign is stripped before the digit loop, so -1.5 gets the whole-number message and -5 gets
  // the negative one.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  std::uint64_t bytes = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return failf("{} must be a whole number of bytes.", name);
    // Accumulation stops once the value passes the limit, so it never goes beyond (2^53-1)×10+9,
    // well below 2^64; a 30-digit number stops early and fails the range check.
    if (bytes <= kTrafficMaxBytes) bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) return failf("{} must not be negative.", name);
  if (bytes > kTrafficMaxBytes) return failf("{} is too large (max 2^53-1).", name);
  return bytes;
}

Result<MicroTime> trafficTimestamp(StrictValue value, std::string_view name) {
  // The 40-byte cap is tested before the pattern; a text that fits the pattern can still fail the
  // parse below.
  if (!value.isString() || value.text().size() > kTimestampMaxBytes ||
      !RE2::FullMatch(value.text(), patterns().timestamp)) {
    return failf("{} must be an RFC 3339 timestamp string.", name);
  }
  auto t = parseRFC3339(value.text());
  if (!t) return failf("{} is not a real date and time.", name);
  return *t;
}

// Any fraction of a second is dropped, so 07:05:00.999Z and 07:05:00Z give the same text.
std::string trafficISO(MicroTime t) {
  return formatRFC3339Seconds(t);
}

}  // namespace ombrel
