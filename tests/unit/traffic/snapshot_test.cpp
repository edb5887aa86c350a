/*
 * Tests the traffic snapshot validator by building documents as raw JSON text and checking the
 * exact message each one gets, or an empty message when it is accepted. Doc starts from a valid
 * document and lets a case change, add or drop single members. The device helpers build device
 * objects for Doc::devices. message runs validateTrafficJSON at the fixed instant kNow. runCases
 * compares each case, and later tests check the accepted result's normalised fields and call the
 * rule functions on their own.
 */
#include "traffic/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/rfc3339.h"

using namespace ombrel;
using namespace std::chrono;

namespace {

// kNow is five minutes after the default observed_at and period_end, so the default Doc is
// accepted. ChecksTheTimes depends on this gap when it moves observed_at to exactly two minutes
// past kNow.
const system_clock::time_point kNow = sys_days(year(2025) / 3 / 9) + hours(7) + minutes(5);

// A traffic document as text, member by member, each value raw JSON text, so
// that cases can hold number texts such as 1.0 that no writer would produce.
class Doc {
 public:
  // The defaults form a complete valid document with an empty device list, which
  // AcceptsAnEmptyDeviceList confirms. Each case then changes only the member under test.
  Doc() {
    members_ = {{"schema_version", "1"},
                {"source", "\"nlbwmon\""},
                {"scope", "\"period total\""},
                {"observed_at", "\"2025-03-09T07:00:00Z\""},
                {"period_start", "\"2025-03-01T00:00:00Z\""},
                {"period_end", "\"2025-03-09T07:00:00Z\""},
                {"devices", "[]"}};
  }
  // Replaces the first member with this name in place, so its position in text() is kept, or
  // appends it at the end. For example, drop("source") then set("Source", ...) leaves Source after
  // devices. Returning *this lets calls chain.
  Doc& set(const std::string& name, const std::string& raw) {
    for (auto& [n, v] : members_) {
      if (n == name) {
        v = raw;
        return *this;
      }
    }
    members_.emplace_back(name, raw);
    return *this;
  }
  // Removes every member with this name. Dropping a name that is absent changes nothing.
  Doc& drop(const std::string& name) {
    std::erase_if(members_, [&](const auto& m) { return m.first == name; });
    return *this;
  }
  // Joins already-built device texts into one raw JSON list. An empty list gives "[]" and {"5"}
  // gives "[5]".
  Doc& devices(const std::vector<std::string>& list) {
    std::string raw = "[";
    // A comma goes in only once raw holds more than the opening bracket, that is, before every
    // element but the first.
    for (const std::string& d : list) raw += (raw.size() > 1 ? "," : "") + d;
    return set("devices", raw + "]");
  }
  // Emits compact JSON with no white space. Names are quoted without escaping and values go in
  // verbatim, so a case must supply valid or deliberately broken JSON itself.
  std::string text() const {
    std::string s = "{";
    // The comma is skipped while s is still just "{", so the first member has none before it.
    for (const auto& [n, v] : members_)
      s += fmt::format("{}\"{}\":{}", s.size() > 1 ? "," : "", n, v);
    return s + "}";
  }

 private:
  // An ordered vector rather than a map keeps members in insertion order. set cannot create a
  // duplicate name, so the duplicate-member case has to splice text by hand.
  std::vector<std::pair<std::string, std::string>> members_;
};

// Wraps s in quotes without escaping. Callers pass plain text, or text already written with JSON
// escapes.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Builds a device with the fixed label "L" and raw rx and tx texts. extra is appended verbatim
// after tx_bytes, so it must start with a comma, as in the duplicate rx_bytes case.
std::string device(const std::string& id, const std::string& rx = "1", const std::string& tx = "2",
                   const std::string& extra = "") {
  return "{\"id\":" + quoted(id) + ",\"label\":\"L\",\"rx_bytes\":" + rx + ",\"tx_bytes\":" + tx +
         extra + "}";
}

// A valid device with id "d" plus one extra member, used for unknown members and for the optional
// address.
std::string deviceWith(const std::string& member, const std::string& raw) {
  return "{\"id\":\"d\",\"label\":\"L\",\"rx_bytes\":1,\"tx_bytes\":2,\"" + member + "\":" + raw +
         "}";
}

std::string deviceLabel(const std::string& raw) {
  return "{\"id\":\"d\",\"label\":" + raw + ",\"rx_bytes\":1,\"tx_bytes\":2}";
}

// Collapses the result into one string: empty on success, the error text otherwise. This lets a
// single EXPECT_EQ cover both accepted and refused cases.
std::string message(const std::string& text, system_clock::time_point now = kNow) {
  auto r = validateTrafficJSON(text, now);
  return r ? "" : r.error().text();
}

// what names the case in the failure output, and want is the exact expected message.
struct Case {
  std::string what;
  std::string text;
  std::string want;  // empty: valid
};

// EXPECT_EQ rather than ASSERT_EQ, so every case runs and each failing one is reported with its
// name.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(message(c.text), c.want) << c.what;
}

// Returns an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// UTF-8 is checked before JSON parsing: a stray byte after a complete object gives the UTF-8
// message, not the one-object message. A byte-order mark, duplicate names at any depth and 10001
// levels of nesting count as invalid JSON. Only white space may follow the object; anything else,
// or a root that is not an object, gets the one-object message.
TEST(TrafficSnapshot, RefusesBytesThatAreNotOneObject) {
  runCases({
      {"bad UTF-8", "{\"source\":\"\xff\"}", "The traffic file is not UTF-8 text."},
      {"a stray continuation byte after the object", Doc().text() + "\x80",
       "The traffic file is not UTF-8 text."},
      {"empty", "", "The traffic file is not valid JSON."},
      {"white space alone", " \n ", "The traffic file is not valid JSON."},
      {"a byte-order mark", "\xEF\xBB\xBF" + Doc().text(), "The traffic file is not valid JSON."},
      {"cut short", "{\"schema_version\":1", "The traffic file is not valid JSON."},
      {"source twice", Doc().text().substr(0, Doc().text().size() - 1) + ",\"source\":\"x\"}",
       "The traffic file is not valid JSON."},
      {"rx_bytes twice in a device",
       Doc().devices({device("d", "1", "2", ",\"rx_bytes\":3")}).text(),
       "The traffic file is not valid JSON."},
      {"nesting deeper than 10000", std::string(10001, '[') + std::string(10001, ']'),
       "The traffic file is not valid JSON."},
      {"two objects", Doc().text() + "\n" + Doc().text(),
       "The traffic file must hold one JSON object."},
      {"a word after the object", Doc().text() + " x",
       "The traffic file must hold one JSON object."},
      {"a list", "[]", "The traffic file must hold one JSON object."},
      {"a string", "\"x\"", "The traffic file must hold one JSON object."},
      {"a number", "1", "The traffic file must hold one JSON object."},
      {"null", "null", "The traffic file must hold one JSON object."},
      {"blanks and line feeds after the object", Doc().text() + " \n\n ", ""},
  });
}

// The checks run in a fixed order: unknown members first, then schema_version, then required
// members in the order listed, then types and content. So a missing devices outranks a null
// source. Names are case-sensitive. schema_version must be the integer text 1, so 1.0 and 1e0
// fail. source may hold 48 characters but not 49, and blanks alone count as empty.
TEST(TrafficSnapshot, AppliesTheTopLevelRulesInOrder) {
  runCases({
      {"an unknown member and no schema_version",
       Doc().drop("schema_version").set("extra", "1").text(),
       "Unknown top-level field in the traffic file."},
      {"Source for source", Doc().drop("source").set("Source", "\"x\"").text(),
       "Unknown top-level field in the traffic file."},
      {"neither schema_version nor source", Doc().drop("schema_version").drop("source").text(),
       "schema_version must be 1."},
      {"schema_version 1.0", Doc().set("schema_version", "1.0").text(),
       "schema_version must be 1."},
      {"schema_version 1e0", Doc().set("schema_version", "1e0").text(),
       "schema_version must be 1."},
      {"schema_version 2", Doc().set("schema_version", "2").text(), "schema_version must be 1."},
      {"schema_version the string 1", Doc().set("schema_version", "\"1\"").text(),
       "schema_version must be 1."},
      {"schema_version null", Doc().set("schema_version", "null").text(),
       "schema_version must be 1."},
      {"no source", Doc().drop("source").text(), "source is required."},
      {"no scope", Doc().drop("scope").text(), "scope is required."},
      {"no observed_at", Doc().drop("observed_at").text(), "observed_at is required."},
      {"no period_start", Doc().drop("period_start").text(), "period_start is required."},
      {"no period_end", Doc().drop("period_end").text(), "period_end is required."},
      {"no devices", Doc().drop("devices").text(), "devices is required."},
      {"no devices with a bad source", Doc().drop("devices").set("source", "null").text(),
       "devices is required."},
      {"source null", Doc().set("source", "null").text(), "source must be a string."},
      {"source blanks alone", Doc().set("source", "\"  \\t \"").text(),
       "source must not be empty."},
      {"source 48 letters", Doc().set("source", quoted(std::string(48, 'a'))).text(), ""},
      {"source 49 letters", Doc().set("source", quoted(std::string(49, 'a'))).text(),
       "source is longer than 48 characters."},
      {"source begins with a hyphen", Doc().set("source", "\"-x\"").text(),
       "source contains characters that are not allowed."},
      {"source with a line feed inside", Doc().set("source", "\"a\\nb\"").text(),
       "source contains control characters."},
      {"scope a number", Doc().set("scope", "5").text(), "scope must be a string."},
      {"scope with a slash", Doc().set("scope", "\"a/b\"").text(),
       "scope contains characters that are not allowed."},
      {"devices null", Doc().set("devices", "null").text(), "devices must be a list."},
      {"devices an object", Doc().set("devices", "{}").text(), "devices must be a list."},
  });
}

TEST(TrafficSnapshot, ChecksTheTimes) {
  // quoted does no escaping, so the line-feed case below calls set directly with a JSON escape.
  auto at = [](const std::string& name, const std::string& value) {
    return Doc().set(name, quoted(value)).text();
  };
  // Timestamps need upper-case T and Z, at most six fraction digits, no surrounding blanks, hours
  // up to 23, seconds up to 59 and offsets within 23:59. The year check applies to the UTC
  // instant: 00:30+01:00 in year 1 is 23:30 of the year before and fails. Limits are inclusive:
  // observed_at may be exactly two minutes after now, and period_end exactly two minutes after
  // observed_at. A bad observed_at is reported before a bad period_start.
  runCases({
      {"a leap day", at("period_start", "2024-02-29T12:00:00Z"), ""},
      {"29 February 2023", at("period_start", "2023-02-29T12:00:00Z"),
       "period_start is not a real date and time."},
      {"hour 24", at("observed_at", "2025-03-09T24:00:00Z"),
       "observed_at is not a real date and time."},
      {"second 60", at("period_end", "2025-03-08T23:59:60Z"),
       "period_end is not a real date and time."},
      {"offset +24:00", at("period_start", "2025-03-01T00:00:00+24:00"),
       "period_start is not a real date and time."},
      {"offset minutes 60", at("period_start", "2025-03-01T00:00:00+01:60"),
       "period_start is not a real date and time."},
      {"year 0000", at("period_start", "0000-03-01T00:00:00Z"),
       "period_start is not a real date and time."},
      {"before year 1 in UTC", at("period_start", "0001-01-01T00:30:00+01:00"),
       "period_start is not a real date and time."},
      {"lower-case t", at("period_start", "2025-03-01t00:00:00Z"),
       "period_start must be an RFC 3339 timestamp string."},
      {"lower-case z", at("period_start", "2025-03-01T00:00:00z"),
       "period_start must be an RFC 3339 timestamp string."},
      {"seven fraction digits", at("period_start", "2025-03-01T00:00:00.1234567Z"),
       "period_start must be an RFC 3339 timestamp string."},
      {"a blank before", at("period_start", " 2025-03-01T00:00:00Z"),
       "period_start must be an RFC 3339 timestamp string."},
      {"a blank after", at("period_start", "2025-03-01T00:00:00Z "),
       "period_start must be an RFC 3339 timestamp string."},
      {"a line feed after", Doc().set("period_start", "\"2025-03-01T00:00:00Z\\n\"").text(),
       "period_start must be an RFC 3339 timestamp string."},
      {"a number", Doc().set("observed_at", "1741503600").text(),
       "observed_at must be an RFC 3339 timestamp string."},
      {"41 bytes", at("period_start", "2025-03-01T00:00:00.000000+01:00" + std::string(9, '0')),
       "period_start must be an RFC 3339 timestamp string."},
      {"observed exactly 2 minutes after now", at("observed_at", "2025-03-09T07:07:00Z"), ""},
      {"observed 2 minutes and 1 microsecond after now",
       at("observed_at", "2025-03-09T07:07:00.000001Z"),
       "observed_at is in the future. Check the clocks."},
      {"period start after period end", at("period_start", "2025-03-09T07:00:01Z"),
       "period_start is after period_end."},
      {"period start equal to period end", at("period_start", "2025-03-09T07:00:00Z"), ""},
      {"period end exactly 2 minutes after observed", at("period_end", "2025-03-09T07:02:00Z"), ""},
      {"period end 2 minutes and 1 microsecond after observed",
       at("period_end", "2025-03-09T07:02:00.000001Z"), "period_end is after observed_at."},
      {"the bad observed_at comes before the bad period_start",
       Doc().set("observed_at", "\"x\"").set("period_start", "\"y\"").text(),
       "observed_at must be an RFC 3339 timestamp string."},
      {"an offset on the period end", at("period_end", "2025-03-09T08:00:00+01:00"), ""},
  });
}

// Device messages name the zero-based position in the list. Missing members are reported in the
// order id, label, rx_bytes, tx_bytes. Ids are compared after trimming and ignoring case, and the
// later index is named. Labels are counted in code points: 80 two-byte letters (160 bytes) pass.
// Format, unassigned and private-use characters are refused, and Unicode spaces such as U+3000 and
// U+00A0 are trimmed. An address must be a bare IP address of at most 45 bytes, with no zone,
// brackets, port, prefix or leading zero.
TEST(TrafficSnapshot, ChecksEachDevice) {
  runCases({
      {"a device that is a number", Doc().devices({"5"}).text(), "devices[0] must be an object."},
      {"the second device null", Doc().devices({device("a"), "null"}).text(),
       "devices[1] must be an object."},
      {"an unknown device member", Doc().devices({deviceWith("mac", "\"x\"")}).text(),
       "devices[0] has an unknown field."},
      {"no id", Doc().devices({"{\"label\":\"L\",\"rx_bytes\":1,\"tx_bytes\":1}"}).text(),
       "devices[0].id is required."},
      {"no label", Doc().devices({"{\"id\":\"d\",\"rx_bytes\":1,\"tx_bytes\":1}"}).text(),
       "devices[0].label is required."},
      {"no rx_bytes", Doc().devices({"{\"id\":\"d\",\"label\":\"L\",\"tx_bytes\":1}"}).text(),
       "devices[0].rx_bytes is required."},
      {"no tx_bytes", Doc().devices({"{\"id\":\"d\",\"label\":\"L\",\"rx_bytes\":1}"}).text(),
       "devices[0].tx_bytes is required."},
      {"no id and no tx_bytes", Doc().devices({"{\"label\":\"L\",\"rx_bytes\":1}"}).text(),
       "devices[0].id is required."},
      {"an id with a slash", Doc().devices({device("a/b")}).text(),
       "devices[0].id contains characters that are not allowed."},
      {"an id of 65 characters", Doc().devices({device(std::string(65, 'a'))}).text(),
       "devices[0].id is longer than 64 characters."},
      {"an id of 64 characters", Doc().devices({device(std::string(64, 'a'))}).text(), ""},
      {"ids AB and ab", Doc().devices({device("AB"), device("ab")}).text(),
       "devices[1].id is used twice."},
      {"ids equal after trimming", Doc().devices({device("a"), device(" a ")}).text(),
       "devices[1].id is used twice."},
      {"a label of 80 non-ASCII letters",
       Doc().devices({deviceLabel(quoted(repeat("\xC3\xA9", 80)))}).text(), ""},
      {"a label of 81 non-ASCII letters",
       Doc().devices({deviceLabel(quoted(repeat("\xC3\xA9", 81)))}).text(),
       "devices[0].label is longer than 80 characters."},
      {"a label with an inner tab", Doc().devices({deviceLabel("\"a\\tb\"")}).text(),
       "devices[0].label contains control characters."},
      {"a label with an inner zero-width space",
       Doc()
           .devices({deviceLabel("\"a\xE2\x80\x8B"
                                 "b\"")})
           .text(),
       "devices[0].label contains control characters."},
      {"a label with an inner byte-order mark",
       Doc().devices({deviceLabel("\"a\\ufeffb\"")}).text(),
       "devices[0].label contains control characters."},
      {"a label with an unassigned code point",
       Doc().devices({deviceLabel("\"a\\u0378b\"")}).text(),
       "devices[0].label contains control characters."},
      {"a label with a private-use character", Doc().devices({deviceLabel("\"a\\ue000b\"")}).text(),
       "devices[0].label contains control characters."},
      {"a label with slashes and symbols", Doc().devices({deviceLabel("\"TV / <Living>\"")}).text(),
       ""},
      {"a label that is blank", Doc().devices({deviceLabel("\"\\u3000 \\u00a0\"")}).text(),
       "devices[0].label must not be empty."},
      {"an address that is a number", Doc().devices({deviceWith("address", "5")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address with a zone", Doc().devices({deviceWith("address", "\"fe80::1%en0\"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address with a blank after it",
       Doc().devices({deviceWith("address", "\"192.0.2.1 \"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address in brackets", Doc().devices({deviceWith("address", "\"[::1]\"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address with a port", Doc().devices({deviceWith("address", "\"192.0.2.1:80\"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address with a prefix",
       Doc().devices({deviceWith("address", "\"192.0.2.0/24\"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an IPv4 address with a leading zero",
       Doc().devices({deviceWith("address", "\"192.0.2.01\"")}).text(),
       "devices[0].address must be an IP address or null."},
      {"an address of 46 bytes",
       Doc()
           .devices({deviceWith("address", "\"00000:0000:0000:0000:0000:ffff:192.168.100.200\"")})
           .text(),
       "devices[0].address must be an IP address or null."},
      {"an address of 45 bytes",
       Doc()
           .devices({deviceWith("address", "\"0000:0000:0000:0000:0000:ffff:192.168.100.200\"")})
           .text(),
       ""},
  });
}

// Counts must be JSON integers with no fraction or exponent, and -0 is treated as negative. Each
// count, the rx total, the tx total and their combined sum are each capped at 2^53-1. One device
// with both counts at 2^52 passes both per-direction totals but fails the combined one (2^53).
// 2^52 plus 2^52-1 is exactly the cap and passes.
TEST(TrafficSnapshot, ChecksByteCountsAndTotals) {
  const std::string half = "4503599627370496";  // 2^52
  runCases({
      {"rx_bytes 1.5", Doc().devices({device("d", "1.5")}).text(),
       "devices[0].rx_bytes must be a whole number of bytes."},
      {"rx_bytes 1e3", Doc().devices({device("d", "1e3")}).text(),
       "devices[0].rx_bytes must be a whole number of bytes."},
      {"rx_bytes 1E3", Doc().devices({device("d", "1E3")}).text(),
       "devices[0].rx_bytes must be a whole number of bytes."},
      {"rx_bytes a string of digits", Doc().devices({device("d", "\"12\"")}).text(),
       "devices[0].rx_bytes must be a whole number of bytes."},
      {"rx_bytes null", Doc().devices({device("d", "null")}).text(),
       "devices[0].rx_bytes must be a whole number of bytes."},
      {"rx_bytes -0", Doc().devices({device("d", "-0")}).text(),
       "devices[0].rx_bytes must not be negative."},
      {"rx_bytes -1", Doc().devices({device("d", "-1")}).text(),
       "devices[0].rx_bytes must not be negative."},
      {"rx_bytes 2^53-1", Doc().devices({device("d", "9007199254740991", "0")}).text(), ""},
      {"rx_bytes 2^53", Doc().devices({device("d", "9007199254740992", "0")}).text(),
       "devices[0].rx_bytes is too large (max 2^53-1)."},
      {"rx_bytes beyond 64 bits", Doc().devices({device("d", "184467440737095516160")}).text(),
       "devices[0].rx_bytes is too large (max 2^53-1)."},
      {"tx_bytes 0.0", Doc().devices({device("d", "0", "0.0")}).text(),
       "devices[0].tx_bytes must be a whole number of bytes."},
      {"tx_bytes 2^53", Doc().devices({device("d", "0", "9007199254740992")}).text(),
       "devices[0].tx_bytes is too large (max 2^53-1)."},
      {"two rx_bytes of 2^52",
       Doc().devices({device("a", half, "0"), device("b", half, "0")}).text(),
       "The rx_bytes total is too large (max 2^53-1)."},
      {"two tx_bytes of 2^52",
       Doc().devices({device("a", "0", half), device("b", "0", half)}).text(),
       "The tx_bytes total is too large (max 2^53-1)."},
      {"one device with both counts 2^52", Doc().devices({device("d", half, half)}).text(),
       "The combined total is too large (max 2^53-1)."},
      {"a combined total of exactly 2^53-1",
       Doc().devices({device("a", half, "0"), device("b", "0", "4503599627370495")}).text(), ""},
      {"a combined total of 2^53",
       Doc().devices({device("a", half, "0"), device("b", "0", half)}).text(),
       "The combined total is too large (max 2^53-1)."},
  });
}

// 1024 devices with distinct ids d0 to d1023 pass; adding a 1025th gives the count message.
TEST(TrafficSnapshot, AcceptsAtMost1024Devices) {
  std::vector<std::string> list;
  for (int i = 0; i < 1024; ++i) list.push_back(device(fmt::format("d{}", i)));
  EXPECT_EQ(message(Doc().devices(list).text()), "");
  list.push_back(device("d1024"));
  EXPECT_EQ(message(Doc().devices(list).text()), "devices has more than 1024 entries.");
}

// Device 500 has a negative count and device 510 a string count. Only the first fault in list
// order is reported.
TEST(TrafficSnapshot, StopsAtTheFirstBadDevice) {
  std::vector<std::string> list;
  for (int i = 0; i < 600; ++i) list.push_back(device(fmt::format("d{}", i)));
  list[500] = device("d500", "-1");
  list[510] = device("d510", "\"x\"");
  EXPECT_EQ(message(Doc().devices(list).text()), "devices[500].rx_bytes must not be negative.");
}

TEST(TrafficSnapshot, NormalisesTextsAddressesAndOrder) {
  const std::string text =
      Doc()
          .set("source", "\" nlbwmon \"")
          .set("scope", "\"\\u00a0period total\\t\"")
          .set("observed_at", "\"2025-03-09T08:05:00.999999+01:00\"")
          .set("period_start", "\"2025-03-01T01:00:00+01:00\"")
          .set("period_end", "\"2025-03-09T07:05:00.5Z\"")
          .devices({"{\"id\":\" b \",\"label\":\" Phone \",\"rx_bytes\":4,\"tx_bytes\":6}",
                    "{\"id\":\"a\",\"label\":\"Laptop\",\"address\":\"2001:DB8:0:0:0:0:0:1\","
                    "\"rx_bytes\":30,\"tx_bytes\":0}",
                    "{\"id\":\"C\",\"label\":\"TV\",\"address\":\"::ffff:192.0.2.1\","
                    "\"rx_bytes\":10,\"tx_bytes\":20}",
                    "{\"id\":\"ab\",\"label\":\"x\",\"address\":null,\"rx_bytes\":0,"
                    "\"tx_bytes\":10}",
                    "{\"id\":\"z\",\"label\":\"y\",\"address\":\"::1.2.3.4\",\"rx_bytes\":0,"
                    "\"tx_bytes\":0}"})
          .text();
  // observed_at at 07:05:00.999999 UTC is under a second past kNow, well inside the two-minute
  // allowance. The comparison uses the full fraction before it is dropped.
  auto got = validateTrafficJSON(text, kNow);
  // Stops here and prints the refusal, since the checks below dereference got.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->source, "nlbwmon");
  EXPECT_EQ(got->scope, "period total");
  EXPECT_EQ(got->observed_at, "2025-03-09T07:05:00Z");
  EXPECT_EQ(got->observed_dt, *parseRFC3339("2025-03-09T07:05:00.999999Z"));
  EXPECT_EQ(got->period_start, "2025-03-01T00:00:00Z");
  EXPECT_EQ(got->period_end, "2025-03-09T07:05:00Z");
  EXPECT_EQ(writeJSON(got->devices),
            R"([{"address":"::ffff:192.0.2.1","id":"C","label":"TV","rx_bytes":10,"tx_bytes":20},)"
            R"({"address":"2001:db8::1","id":"a","label":"Laptop","rx_bytes":30,"tx_bytes":0},)"
            R"({"address":null,"id":"ab","label":"x","rx_bytes":0,"tx_bytes":10},)"
            R"({"address":null,"id":"b","label":"Phone","rx_bytes":4,"tx_bytes":6},)"
            R"({"address":"::102:304","id":"z","label":"y","rx_bytes":0,"tx_bytes":0}])");
  // Each output device carries exactly five members, with address filled in even when absent, and
  // rx_bytes is held as an unsigned 64-bit integer.
  for (const json::value& d : got->devices) {
    EXPECT_TRUE(d.at("rx_bytes").is_uint64());
    EXPECT_EQ(d.as_object().size(), 5u);
  }
}

// An empty device list is valid, and the result's device list is empty too.
TEST(TrafficSnapshot, AcceptsAnEmptyDeviceList) {
  auto got = validateTrafficJSON(Doc().text(), kNow);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->devices.empty());
}

// readStrictJSON accepts 1.0, so the refusal comes from validateTrafficDocument's own rule, with
// the same message the text path gives.
TEST(TrafficSnapshot, ValidatesADecodedDocumentAsTheFileWould) {
  auto read = readStrictJSON(Doc().set("schema_version", "1.0").text());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(validateTrafficDocument(read->document.root(), kNow).error().text(),
            "schema_version must be 1.");
  // A non-object root reaching validateTrafficDocument gets the same message as the text path.
  auto list = readStrictJSON("[]");
  EXPECT_EQ(validateTrafficDocument(list->document.root(), kNow).error().text(),
            "The traffic file must hold one JSON object.");
}

// Each rule function takes the item name used in its message. trafficFields with an empty name
// gives the top-level wording, and otherwise "<name> has an unknown field.". trafficBytes refuses
// a string. trafficText's third argument is the character limit, so "-3", at two characters,
// exceeds a limit of 1. trafficTimestamp refuses a number. trafficISO renders UTC to the whole
// second, dropping the fraction.
TEST(TrafficSnapshot, RuleFunctionsNameTheirItem) {
  auto read = readStrictJSON(R"({"a":"x","b":"-3","c":7})");
  StrictValue v = read->document.root();
  std::vector<std::string_view> allowed = {"a", "b"};
  EXPECT_EQ(trafficFields(v, "", allowed).error().text(),
            "Unknown top-level field in the traffic file.");
  EXPECT_EQ(trafficFields(v, "devices[2]", allowed).error().text(),
            "devices[2] has an unknown field.");
  // Once "c" is allowed, all three members are known and the check passes.
  allowed.push_back("c");
  EXPECT_TRUE(trafficFields(v, "", allowed).has_value());
  EXPECT_EQ(trafficBytes(*v.find("a"), "Row 3 rx_bytes").error().text(),
            "Row 3 rx_bytes must be a whole number of bytes.");
  EXPECT_EQ(*trafficBytes(*v.find("c"), "n"), 7u);
  EXPECT_EQ(*trafficText(*v.find("a"), "n", 1, nullptr), "x");
  EXPECT_EQ(trafficText(*v.find("b"), "n", 1, nullptr).error().text(),
            "n is longer than 1 characters.");
  EXPECT_EQ(trafficTimestamp(*v.find("c"), "t").error().text(),
            "t must be an RFC 3339 timestamp string.");
  EXPECT_EQ(trafficISO(*parseRFC3339("2025-03-09T08:05:00.999999+01:00")), "2025-03-09T07:05:00Z");
}
