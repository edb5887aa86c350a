/*
 * Checks the importer that turns a JSON traffic export, made of a columns list and data rows, into
 * a document of devices with byte totals, and the optional labels file that names those devices.
 * Rows are grouped by a normalized MAC, or by IP when no usable MAC is present, and an IP-only row
 * joins the one MAC seen with its address. Each device gets a shown address, an id of mac- or ip-
 * form and a label. The tests pin the order in which errors are reported, the limits on bytes,
 * columns, rows, devices and totals, and how labels are looked up. Helpers build exports from
 * strings and feed them to the importer through streams.
 */
#include "traffic/nlbwmon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "traffic/snapshot.h"

using namespace ombrel;
using namespace std::chrono;

namespace {

// The columns that nlbw -c json prints by default and with -g mac,ip.
const std::string kDefaultColumns =
    R"(["family","proto","port","mac","ip","conns","rx_bytes","rx_pkts","tx_bytes","tx_pkts","layer7"])";
// The -g mac,ip column order, which macIPRow fills cell by cell.
const std::string kMacIPColumns =
    R"(["family","mac","ip","conns","rx_bytes","rx_pkts","tx_bytes","tx_pkts"])";

std::string minutesAgo(int m) {
  // The time is floored to microseconds before formatting; a negative m gives a time in the
  // future.
  return trafficISO(floor<microseconds>(system_clock::now()) - minutes(m));
}

// The defaults form a valid set, observed one minute ago inside a period from 60 to 1 minute ago,
// so a test can change one field to reach one check.
struct Times {
  std::string observed = minutesAgo(1);
  std::string start = minutesAgo(60);
  std::string end = minutesAgo(1);
};

Result<NLBWImport> import(const std::string& input, std::optional<std::string> labels = {},
                          const Times& times = {}) {
  std::istringstream in(input);
  std::istringstream lab(labels.value_or(""));
  // With no labels argument a null stream is passed, which means no labels file; an empty string
  // instead passes a stream of empty text, which is read and refused as invalid JSON.
  return ImportNLBWWithSkipped(&in, labels ? &lab : nullptr, times.observed, times.start,
                               times.end);
}

std::string importError(const std::string& input, std::optional<std::string> labels = {},
                        const Times& times = {}) {
  auto r = import(input, std::move(labels), times);
  // Empty on success, so a test compares one string for both outcomes.
  return r ? "" : r.error().text();
}

std::string exportOf(const std::string& columns, const std::vector<std::string>& rows) {
  std::string s = "{\"columns\":" + columns + ",\"data\":[";
  // Rows are joined with commas and no spaces; an empty list gives "data":[].
  for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + rows[i];
  return s + "]}";
}

// A row of the -g mac,ip columns.
std::string macIPRow(const std::string& mac, const std::string& ip, const std::string& rx,
                     const std::string& tx, const std::string& family = "4") {
  // The MAC and IP go in raw, so callers quote them with q or pass null or a number; conns and
  // both packet counts are always 1.
  return "[" + family + "," + mac + "," + ip + ",1," + rx + ",1," + tx + ",1]";
}

std::string q(const std::string& s) {
  return "\"" + s + "\"";
}

const json::array& devicesOf(const NLBWImport& r) {
  return r.document.at("devices").as_array();
}

std::string devicesText(const std::string& input, std::optional<std::string> labels = {}) {
  auto r = import(input, std::move(labels));
  return r ? writeJSON(devicesOf(*r)) : "error: " + r.error().text();
}

// A stream whose every read fails.
class FailingBuffer : public std::streambuf {
 protected:
  // Throwing from underflow makes the first read fail with an exception, and the reader reports
  // that as a read error under the stream's name.
  int_type underflow() override { throw std::runtime_error("disk gone"); }
};

}  // namespace

TEST(NLBWImport, ConvertsTheDefaultGrouping) {
  const std::string input =
      R"({"columns":["family","proto","port","mac","ip","conns","rx_bytes","rx_pkts","tx_bytes","tx_pkts","layer7"],
 "data":[[4,"TCP",443,"64:66:b3:47:e1:b9","10.11.12.7",111,3135242,4485,836372,6000,"HTTPS"],
         [6,"IPV6-ICMP",0,"64:66:b3:47:e1:b9","2001:470:527e::6666:b3ff:fe47:e1b9",1,728,7,5816,56,null],
         [4,"UDP",0,"a0:99:9b:94:59:06","10.11.12.15",3,228,3,228,3,null]]})";
  // The three times appear in the document exactly as given, the +01:00 offset included.
  const Times times{"2025-03-09T08:05:00+01:00", "2025-03-01T00:00:00Z", "2025-03-09T07:05:00Z"};
  auto r = import(input, {}, times);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->skipped, 0u);
  // Both rows of the first MAC sum into one device: rx 3135242 + 728 = 3135970 and tx 836372 +
  // 5816 = 842188, and the IPv4 address is shown over the IPv6 one. Keys come out sorted, and
  // devices in id order.
  EXPECT_EQ(writeJSON(r->document),
            R"({"devices":[)"
            R"({"address":"10.11.12.7","id":"mac-64:66:b3:47:e1:b9","label":"10.11.12.7",)"
            R"("rx_bytes":3135970,"tx_bytes":842188},)"
            R"({"address":"10.11.12.15","id":"mac-a0:99:9b:94:59:06","label":"10.11.12.15",)"
            R"("rx_bytes":228,"tx_bytes":228}],)"
            R"("observed_at":"2025-03-09T08:05:00+01:00","period_end":"2025-03-09T07:05:00Z",)"
            R"("period_start":"2025-03-01T00:00:00Z","schema_version":1,"scope":"period total",)"
            R"("source":"nlbwmon"})");
}

TEST(NLBWImport, ConvertsTheMacIPGrouping) {
  const std::string input =
      exportOf(kMacIPColumns, {macIPRow(q("64:66:b3:47:e1:b9"), q("10.11.12.7"), "100", "50"),
                               macIPRow(q("00:00:00:00:00:00"), q("10.11.12.99"), "7", "3"),
                               macIPRow(q("a0:99:9b:94:59:06"), q("fd00::15"), "10", "20", "6")});
  EXPECT_EQ(devicesText(input),
            R"([{"address":"10.11.12.99","id":"ip-10.11.12.99","label":"10.11.12.99",)"
            R"("rx_bytes":7,"tx_bytes":3},)"
            R"({"address":"10.11.12.7","id":"mac-64:66:b3:47:e1:b9","label":"10.11.12.7",)"
            R"("rx_bytes":100,"tx_bytes":50},)"
            R"({"address":"fd00::15","id":"mac-a0:99:9b:94:59:06","label":"fd00::15",)"
            R"("rx_bytes":10,"tx_bytes":20}])");
}

TEST(NLBWImport, EmptyDataAndSkippedRowsGiveNoDevices) {
  auto empty = import(exportOf(kMacIPColumns, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(devicesOf(*empty).empty());
  EXPECT_EQ(empty->skipped, 0u);

  auto skipped =
      import(exportOf(kMacIPColumns, {macIPRow(q("ff:ff:ff:ff:ff:ff"), q("not an ip"), "1", "1"),
                                      macIPRow("null", "null", "1", "1"),
                                      macIPRow(q("aa-bb-cc-dd-ee-01"), "7", "0", "0")}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(devicesOf(*skipped).empty());
  // Each skipped row has neither a usable MAC nor a usable IP: the broadcast MAC, null and the
  // dashed MAC read as no MAC, and "not an ip", null and the number 7 read as no IP.
  EXPECT_EQ(skipped->skipped, 3u);
}

TEST(NLBWImport, JoinsRowsOfOneIPToTheOneMACSeenWithIt) {
  const std::string withMAC = macIPRow(q("aa:bb:cc:dd:ee:01"), q("192.168.1.20"), "100", "10");
  const std::string ipOnly = macIPRow(q("ff:ff:ff:ff:ff:ff"), q("192.168.1.20"), "5", "1");
  const std::string want =
      R"([{"address":"192.168.1.20","id":"mac-aa:bb:cc:dd:ee:01","label":"192.168.1.20",)"
      R"("rx_bytes":105,"tx_bytes":11}])";
  EXPECT_EQ(devicesText(exportOf(kMacIPColumns, {withMAC, ipOnly})), want);
  EXPECT_EQ(devicesText(exportOf(kMacIPColumns, {ipOnly, withMAC})), want);

  const std::string otherMAC = macIPRow(q("aa:bb:cc:dd:ee:02"), q("192.168.1.20"), "1", "1");
  // Once a second MAC is seen with that address, the join has no single target, so the IP-only row
  // stays an ip- device of its own.
  EXPECT_EQ(devicesText(exportOf(kMacIPColumns, {ipOnly, withMAC, otherMAC})),
            R"([{"address":"192.168.1.20","id":"ip-192.168.1.20","label":"192.168.1.20",)"
            R"("rx_bytes":5,"tx_bytes":1},)"
            R"({"address":"192.168.1.20","id":"mac-aa:bb:cc:dd:ee:01","label":"192.168.1.20",)"
            R"("rx_bytes":100,"tx_bytes":10},)"
            R"({"address":"192.168.1.20","id":"mac-aa:bb:cc:dd:ee:02","label":"192.168.1.20",)"
            R"("rx_bytes":1,"tx_bytes":1}])");
}

TEST(NLBWImport, ChoosesTheAddressToShow) {
  auto addressOf = [](const std::vector<std::string>& rows) {
    auto r = import(exportOf(kMacIPColumns, rows));
    if (!r) return "error: " + r.error().text();
    return writeJSON(devicesOf(*r)[0].at("address"));
  };
  const std::string mac = q("aa:bb:cc:dd:ee:01");
  // The shown address is the one with the most rx plus tx, so 900 against 100 picks 10.0.0.7.
  EXPECT_EQ(addressOf({macIPRow(mac, q("10.0.0.5"), "100", "0"),
                       macIPRow(mac, q("10.0.0.7"), "450", "450")}),
            "\"10.0.0.7\"");
  // A tie of 5 against 5 picks the smaller string, 10.0.0.5.
  EXPECT_EQ(
      addressOf({macIPRow(mac, q("10.0.0.7"), "5", "0"), macIPRow(mac, q("10.0.0.5"), "0", "5")}),
      "\"10.0.0.5\"");
  EXPECT_EQ(
      addressOf({macIPRow(mac, q("10.0.0.9"), "5", "0"), macIPRow(mac, q("10.0.0.10"), "5", "0")}),
      "\"10.0.0.10\"");
  // IPv4 wins over IPv6 whatever the byte counts.
  EXPECT_EQ(addressOf({macIPRow(mac, q("2001:db8::1"), "900", "0", "6"),
                       macIPRow(mac, q("10.0.0.1"), "1", "0")}),
            "\"10.0.0.1\"");
  // The mapped address ranks with IPv6 and wins here only on bytes, 900 to 1.
  EXPECT_EQ(addressOf({macIPRow(mac, q("::ffff:10.0.0.1"), "900", "0", "6"),
                       macIPRow(mac, q("2001:db8::1"), "1", "0", "6")}),
            "\"::ffff:10.0.0.1\"");
  // A row without an IP still adds to the device's bytes but is never a candidate; with no
  // candidates at all, the address is null.
  EXPECT_EQ(addressOf({macIPRow(mac, q("10.0.0.1"), "0", "0"), macIPRow(mac, "null", "9", "9")}),
            "\"10.0.0.1\"");
  EXPECT_EQ(addressOf({macIPRow(mac, "null", "9", "9")}), "null");
}

TEST(NLBWImport, BestAddressOrder) {
  std::vector<NLBWAddressBytes> table = {
      {"2001:db8::1", 900}, {"10.0.0.9", 5}, {"10.0.0.10", 5}, {"10.0.0.1", 4}};
  EXPECT_EQ(bestNLBWAddress(table), "10.0.0.10");
  EXPECT_EQ(bestNLBWAddress({}), "");
  std::vector<NLBWAddressBytes> six = {{"fd00::2", 5}, {"::ffff:10.0.0.1", 5}, {"fd00::1", 6}};
  // With only IPv6 and mapped entries, bytes decide: fd00::1 wins with 6.
  EXPECT_EQ(bestNLBWAddress(six), "fd00::1");
}

TEST(NLBWImport, MACDeviceWithoutIPIsLabelledWithItsMAC) {
  // The padded uppercase MAC trims and lowercases to the same device as the second row; null and
  // an empty IP both leave no address, so the label falls back to the MAC and the totals are 1 + 3
  // and 2 + 4.
  EXPECT_EQ(
      devicesText(exportOf(kMacIPColumns, {macIPRow(q(" AA:BB:CC:DD:EE:01 "), "null", "1", "2"),
                                           macIPRow(q("aa:bb:cc:dd:ee:01"), q(""), "3", "4")})),
      R"([{"address":null,"id":"mac-aa:bb:cc:dd:ee:01","label":"aa:bb:cc:dd:ee:01",)"
      R"("rx_bytes":4,"tx_bytes":6}])");
}

TEST(NLBWImport, ReadsCellsByTheMACAndIPRules) {
  auto read = readStrictJSON(
      R"([" AA:BB:CC:DD:EE:01 ","aa-bb-cc-dd-ee-01","aabbccddee01","00:00:00:00:00:00",)"
      R"("FF:FF:FF:FF:FF:FF",5,"aa:bb:cc:dd:ee:0g","\u00a0aa:bb:cc:dd:ee:01\n"])");
  std::vector<std::string> macs;
  for (StrictValue v : read->document.root()) macs.push_back(nlbwMAC(v));
  // Only a colon-separated MAC of hex digits survives, trimmed and lowercased; dashes, no
  // separators, all zeros, all ones, a number and a non-hex digit give an empty string. The last
  // cell shows that trimming also drops the no-break space and the line feed.
  EXPECT_EQ(macs, (std::vector<std::string>{"aa:bb:cc:dd:ee:01", "", "", "", "", "", "",
                                            "aa:bb:cc:dd:ee:01"}));

  // " 2001:db8::1" is 12 bytes, so padded is 46 bytes and is refused, while its 45-byte tail is
  // accepted: the length limit applies before trimming.
  const std::string padded = " 2001:db8::1" + std::string(46 - 12, ' ');
  auto ipRead = readStrictJSON(
      "[\" 192.168.1.20 \",\"fe80::1%en0\",\"::ffff:192.168.1.20\",\"2001:DB8:0:0:0:0:0:1\","
      "\"" +
      padded + "\",\"" + padded.substr(1) + "\",\"192.168.1.020\",4,\"[::1]\",\"::1.2.3.4\"]");
  ASSERT_TRUE(ipRead.has_value());
  std::vector<std::string> ips;
  for (StrictValue v : ipRead->document.root()) ips.push_back(nlbwIP(v));
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.20", "", "::ffff:192.168.1.20", "2001:db8::1",
                                           "", "2001:db8::1", "", "", "", "::102:304"}));
}

TEST(NLBWImport, MappedAndPlainIPv4AreTwoDevices) {
  // Mapped and plain forms are not merged; ip-1... sorts before ip-:: because '1' comes before
  // ':'.
  EXPECT_EQ(devicesText(
                exportOf(kMacIPColumns, {macIPRow("null", q("::ffff:192.168.1.20"), "1", "0", "6"),
                                         macIPRow("null", q("192.168.1.20"), "2", "0")})),
            R"([{"address":"192.168.1.20","id":"ip-192.168.1.20","label":"192.168.1.20",)"
            R"("rx_bytes":2,"tx_bytes":0},)"
            R"({"address":"::ffff:192.168.1.20","id":"ip-::ffff:192.168.1.20",)"
            R"("label":"::ffff:192.168.1.20","rx_bytes":1,"tx_bytes":0}])");
}

TEST(NLBWImport, RefusesInputsThatAreNotOneExport) {
  const std::string good = exportOf(kMacIPColumns, {});
  struct Case {
    std::string what;
    std::string input;
    std::string want;
  };
  // Each message shows which check a case reaches; row errors give the zero-based row index and
  // the column. A row that would be skipped for lacking both MAC and IP still has its byte counts
  // checked, and family must be the number 4 or 6, not a string or 6.0.
  const std::vector<Case> cases = {
      {"empty", "", "Input is not valid JSON."},
      {"blank", "  \n", "Input is not valid JSON."},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, "Input is not valid JSON."},
      {"bad UTF-8", "{\"columns\":[\"\xC3\"]}", "Input is not UTF-8 text."},
      {"a name twice", R"({"columns":[],"columns":[]})", "Input is not valid JSON."},
      {"two objects", good + "\n" + good, "Input must hold one JSON object."},
      {"a word after the object", good + " end", "Input must hold one JSON object."},
      {"a list", "[]", "Input must be the JSON object printed by nlbw -c json."},
      {"no columns", R"({"data":[]})", "Input needs a columns list and a data list."},
      {"columns null", R"({"columns":null,"data":[]})",
       "Input needs a columns list and a data list."},
      {"data an object", R"({"columns":["mac","rx_bytes","tx_bytes"],"data":{}})",
       "Input needs a columns list and a data list."},
      {"a column that is a number", R"({"columns":["mac",1],"data":[]})",
       "columns must be a short list of names."},
      {"a column twice", R"({"columns":["mac","rx_bytes","tx_bytes","mac"],"data":[]})",
       "columns lists a name twice."},
      {"no rx_bytes nor tx_bytes", R"({"columns":["mac"],"data":[]})",
       "Column rx_bytes is missing."},
      {"RX_BYTES for rx_bytes", R"({"columns":["mac","RX_BYTES","tx_bytes"],"data":[]})",
       "Column rx_bytes is missing."},
      {"no tx_bytes", R"({"columns":["mac","rx_bytes"],"data":[]})", "Column tx_bytes is missing."},
      {"neither mac nor ip", R"({"columns":["rx_bytes","tx_bytes","MAC"],"data":[]})",
       "Group by mac and/or ip (for example nlbw -c json -g mac,ip)."},
      {"a row that is not a list", exportOf(kMacIPColumns, {"{}"}),
       "Row 0 does not match the columns."},
      {"a row one cell short", exportOf(kMacIPColumns, {"[4,\"aa:bb:cc:dd:ee:01\",null,1,1,1,1]"}),
       "Row 0 does not match the columns."},
      {"a bad third row",
       exportOf(kMacIPColumns,
                {macIPRow("null", "null", "1", "1"), macIPRow("null", "null", "1", "1"),
                 macIPRow("null", "null", "1.5", "1")}),
       "Row 2 rx_bytes must be a whole number of bytes."},
      {"a skipped row with rx_bytes -1",
       exportOf(kMacIPColumns, {macIPRow("null", "null", "-1", "1")}),
       "Row 0 rx_bytes must not be negative."},
      {"tx_bytes above 2^53-1",
       exportOf(kMacIPColumns, {macIPRow("null", "null", "1", "9007199254740992")}),
       "Row 0 tx_bytes is too large (max 2^53-1)."},
      {"family the string 6",
       exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), "null", "1", "1", "\"6\"")}),
       "Row 0 family must be 4 or 6."},
      {"family 6.0",
       exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), "null", "1", "1", "6.0")}),
       "Row 0 family must be 4 or 6."},
      {"family 5", exportOf(kMacIPColumns, {macIPRow("null", "null", "1", "1", "5")}),
       "Row 0 family must be 4 or 6."},
  };
  for (const Case& c : cases) EXPECT_EQ(importError(c.input), c.want) << c.what;
  // The number 6 passes for a row with a MAC and no IP.
  EXPECT_EQ(importError(
                exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), "null", "1", "1", "6")})),
            "");
}

TEST(NLBWImport, NeedsAReadableInput) {
  // A null input stream is refused before anything is read.
  EXPECT_EQ(ImportNLBWWithSkipped(nullptr, nullptr, "", "", "").error().text(),
            "Input is required.");
  FailingBuffer failing;
  std::istream broken(&failing);
  // readNLBWJSON builds its messages from the name passed in, here Labels.
  EXPECT_EQ(readNLBWJSON(&broken, "Labels").error().text(), "Labels cannot be read.");
}

TEST(NLBWImport, ReadsAtMost8388608Bytes) {
  const std::string good =
      exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), "null", "1", "1")});
  // Spaces after the object are valid JSON white space, so this input is exactly 8388608 bytes and
  // is accepted, while one byte more is refused.
  const std::string exact = good + std::string(8388608 - good.size(), ' ');
  EXPECT_EQ(importError(exact), "");
  EXPECT_EQ(importError(exact + " "), "Input is larger than 8388608 bytes.");
  std::istringstream labels(exact + "  ");
  // The labels reader shares the limit, and its message uses the name it was given.
  EXPECT_EQ(readNLBWJSON(&labels, "Labels").error().text(), "Labels is larger than 8388608 bytes.");
}

TEST(NLBWImport, AcceptsLimitsExactlyAndRefusesOneMore) {
  auto columns = [](int n, std::size_t nameBytes) {
    std::string s = R"(["mac","rx_bytes","tx_bytes")";
    for (int i = 3; i < n; ++i) {
      std::string name = fmt::format("c{}", i);
      // Each extra name is c<i> padded with x up to nameBytes; the three required names come first
      // and are shorter.
      name += std::string(nameBytes - name.size(), 'x');
      s += ",\"" + name + "\"";
    }
    return s + "]";
  };
  // 32 columns with names of up to 80 bytes pass; 33 columns, or a single 81-byte name, are
  // refused.
  EXPECT_EQ(importError(exportOf(columns(32, 80), {})), "");
  EXPECT_EQ(importError(exportOf(columns(33, 10), {})), "columns must be a short list of names.");
  EXPECT_EQ(importError(exportOf(columns(4, 81), {})), "columns must be a short list of names.");

  const std::string row = "[\"aa:bb:cc:dd:ee:01\",1,1]";
  std::vector<std::string> rows(200000, row);
  auto many = import(exportOf(R"(["mac","rx_bytes","tx_bytes"])", rows));
  ASSERT_TRUE(many.has_value()) << many.error().text();
  // 200000 rows of one MAC fold into one device with rx 200000, and one row more is refused.
  EXPECT_EQ(devicesOf(*many)[0].at("rx_bytes").as_uint64(), 200000u);
  rows.push_back(row);
  EXPECT_EQ(importError(exportOf(R"(["mac","rx_bytes","tx_bytes"])", rows)),
            "Input has more than 200000 rows.");

  std::vector<std::string> devices;
  for (int i = 0; i < 1024; ++i) {
    // i / 256 and i % 256 give 1024 distinct MACs, from 02:00:00:00:00:00 to 02:00:00:00:03:ff, so
    // the added ff:ff one is a 1025th device.
    devices.push_back(fmt::format("[\"02:00:00:00:{:02x}:{:02x}\",1,1]", i / 256, i % 256));
  }
  auto full = import(exportOf(R"(["mac","rx_bytes","tx_bytes"])", devices));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  EXPECT_EQ(devicesOf(*full).size(), 1024u);
  devices.push_back("[\"02:00:00:00:ff:ff\",1,1]");
  EXPECT_EQ(importError(exportOf(R"(["mac","rx_bytes","tx_bytes"])", devices)),
            "Input has more than 1024 devices.");

  const std::string ipCols = R"(["ip","rx_bytes","tx_bytes"])";
  // The total sums rx and tx over all devices: 2^52 + (2^52 - 1) = 2^53 - 1 is accepted.
  EXPECT_EQ(importError(exportOf(ipCols, {"[\"10.0.0.1\",4503599627370496,0]",
                                          "[\"10.0.0.2\",0,4503599627370495]"})),
            "");
  // 2^52 + 2^52 = 2^53, one past the limit.
  EXPECT_EQ(importError(exportOf(ipCols, {"[\"10.0.0.1\",4503599627370496,0]",
                                          "[\"10.0.0.2\",0,4503599627370496]"})),
            "The combined total is too large (max 2^53-1).");
  // (2^53 - 1) + 1 within one column fails in the same way.
  EXPECT_EQ(
      importError(exportOf(ipCols, {"[\"10.0.0.1\",9007199254740991,0]", "[\"10.0.0.2\",1,0]"})),
      "The combined total is too large (max 2^53-1).");
}

TEST(NLBWImport, ReportsTheFirstFailureOfDeviceLimitAndTotal) {
  const std::string macCols = R"(["mac","rx_bytes","tx_bytes"])";
  // Gives the first row, then 1023 zero rows with distinct MACs, then the last row, so the last
  // row brings the 1025th device.
  auto rows = [](const std::string& first, const std::string& last) {
    std::vector<std::string> out = {first};
    for (int i = 1; i < 1024; ++i) {
      out.push_back(fmt::format("[\"02:00:00:00:{:02x}:{:02x}\",0,0]", i / 256, i % 256));
    }
    out.push_back(last);
    return out;
  };
  const std::string max = "9007199254740991";
  // The total passes the limit on row 1, before the 1025th device on row 1024.
  auto early = rows("[\"02:00:00:00:00:00\"," + max + ",0]", "[\"02:00:00:00:ff:ff\",0,0]");
  // A second row for the first MAC adds 1 to a total already at 2^53 - 1.
  early.insert(early.begin() + 1, "[\"02:00:00:00:00:00\",0,1]");
  EXPECT_EQ(importError(exportOf(macCols, early)), "The combined total is too large (max 2^53-1).");
  // The 1025th device comes first, on a row before the one that passes the limit.
  auto late = rows("[\"02:00:00:00:00:00\"," + max + ",0]", "[\"02:00:00:00:ff:ff\",0,0]");
  // The row that passes the total comes after the one that brings the 1025th device.
  late.push_back("[\"02:00:00:00:00:00\",1,0]");
  EXPECT_EQ(importError(exportOf(macCols, late)), "Input has more than 1024 devices.");
  // Both on the same row: the device limit is tested first.
  auto same = rows("[\"02:00:00:00:00:00\"," + max + ",0]", "[\"02:00:00:00:ff:ff\",1,0]");
  EXPECT_EQ(importError(exportOf(macCols, same)), "Input has more than 1024 devices.");
}

TEST(NLBWImport, ReadsRowsThatComeBeforeTheColumns) {
  const std::string rows =
      R"([[4,"aa:bb:cc:dd:ee:01","192.168.1.20",1,10,1,20,1],[4,null,"192.168.1.20",1,1,1,2,1]])";
  const std::string after = R"({"data":)" + rows + R"(,"columns":)" + kMacIPColumns + "}";
  const std::string before = R"({"columns":)" + kMacIPColumns + R"(,"data":)" + rows + "}";
  // The order of keys in the object does not matter: rows read before the columns give the same
  // devices. The null-MAC row joins the MAC seen with its IP, so 10 + 1 and 20 + 2.
  EXPECT_EQ(devicesText(after), devicesText(before));
  EXPECT_EQ(devicesText(after),
            R"([{"address":"192.168.1.20","id":"mac-aa:bb:cc:dd:ee:01","label":"192.168.1.20",)"
            R"("rx_bytes":11,"tx_bytes":22}])");
  // A column error is still reported when the rows come first in the text.
  EXPECT_EQ(importError(R"({"data":[[1]],"columns":["mac","rx_bytes"]})"),
            "Column tx_bytes is missing.");
}

TEST(NLBWImport, EarlierRulesWinOverRowsReadBeforeThem) {
  const std::string bad = macIPRow("null", "null", "-1", "1");
  // A row error earlier in the text loses to errors of the whole input: a missing column, a bad
  // columns value, broken JSON, trailing text and, further down, the row count.
  EXPECT_EQ(importError(R"({"columns":["mac","rx_bytes"],"data":[)" + bad + "]}"),
            "Column tx_bytes is missing.");
  EXPECT_EQ(importError(R"({"columns":5,"data":[)" + bad + "]}"),
            "Input needs a columns list and a data list.");
  EXPECT_EQ(importError(R"({"columns":)" + kMacIPColumns + R"(,"data":[)" + bad + "]"),
            "Input is not valid JSON.");
  EXPECT_EQ(importError(R"({"columns":)" + kMacIPColumns + R"(,"data":[)" + bad + "]} x"),
            "Input must hold one JSON object.");
  std::vector<std::string> many(200001, "[\"aa:bb:cc:dd:ee:01\",1,1]");
  many[0] = "[\"aa:bb:cc:dd:ee:01\",-1,1]";
  // Row 0 is negative, yet the reported error is the count of 200001 rows.
  EXPECT_EQ(importError(exportOf(R"(["mac","rx_bytes","tx_bytes"])", many)),
            "Input has more than 200000 rows.");
}

TEST(NLBWImport, ResolvesEscapesInRowsReadOneByOne) {
  std::vector<std::string> rows;
  for (int i = 0; i < 50; ++i) {
    // Every other row spells the same MAC and IP with JSON escapes, and the rest use uppercase;
    // all 50 rows fold into one device with 50 bytes each way.
    rows.push_back(i % 2 ? R"(["aa:bb:cc:dd:ee:0\u0031","192.168.1.\u0032",1,1])"
                         : R"(["AA:BB:CC:DD:EE:01","192.168.1.2",1,1])");
  }
  EXPECT_EQ(devicesText(exportOf(R"(["mac","ip","rx_bytes","tx_bytes"])", rows)),
            R"([{"address":"192.168.1.2","id":"mac-aa:bb:cc:dd:ee:01","label":"192.168.1.2",)"
            R"("rx_bytes":50,"tx_bytes":50}])");
}

TEST(NLBWImport, NamesDevicesFromTheLabelsFile) {
  const std::string input =
      exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), q("192.168.1.20"), "9", "0"),
                               macIPRow(q("aa:bb:cc:dd:ee:02"), q("192.168.1.21"), "8", "0"),
                               macIPRow(q("aa:bb:cc:dd:ee:03"), q("2001:db8::3"), "7", "0", "6"),
                               macIPRow("null", q("192.168.1.30"), "6", "0"),
                               macIPRow(q("aa:bb:cc:dd:ee:05"), "null", "5", "0")});
  // Gives the device labels in id order, or the error as the only item. A label is looked up by
  // the device id, then by its MAC, then by its address; keys are trimmed and matched without
  // regard to case but must be canonical, so 2001:0db8::3 and the dashed MAC match nothing and
  // those devices keep their address or MAC.
  auto labelsOf = [&](const std::string& labels) {
    auto r = import(input, labels);
    if (!r) return std::vector<std::string>{"error: " + r.error().text()};
    std::vector<std::string> out;
    for (const auto& d : devicesOf(*r)) out.emplace_back(d.at("label").as_string());
    return out;
  };
  // Devices in id order: ip-192.168.1.30, mac-...:01, :02, :03, :05.
  EXPECT_EQ(labelsOf(R"({" MAC-AA:BB:CC:DD:EE:01 ":"By id","aa:bb:cc:dd:ee:01":"By MAC",
                         "192.168.1.20":"By address","aa:bb:cc:dd:ee:02":"Second by MAC",
                         "192.168.1.21":"Second by address","192.168.1.30":"IP device",
                         "2001:0db8::3":"Not canonical","aa-bb-cc-dd-ee-05":"Dashes"})"),
            (std::vector<std::string>{"IP device", "By id", "Second by MAC", "2001:db8::3",
                                      "aa:bb:cc:dd:ee:05"}));
  // A value that is a number, blank or null is passed over for the next key, and a value that is
  // used is trimmed; the :02 device matches nothing and shows its address.
  EXPECT_EQ(labelsOf(R"({"mac-aa:bb:cc:dd:ee:01":5,"aa:bb:cc:dd:ee:01":"  ",
                         "192.168.1.20":" Falls through ","ip-192.168.1.30":null,
                         "192.168.1.30":"Bare IP"})"),
            (std::vector<std::string>{"Bare IP", "Falls through", "192.168.1.21", "2001:db8::3",
                                      "aa:bb:cc:dd:ee:05"}));

  const std::string long120 = std::string(60, 'a') + "\xC3\xA9" + std::string(59, 'b');
  // The label is trimmed and then cut: the expected text keeps 60 a's, the two escaped bytes whole
  // and 19 b's, so the cut to 80 characters counts that pair as one character and never splits it.
  auto cut = labelsOf("{\"aa:bb:cc:dd:ee:05\":\"  " + long120 + "  \"}");
  EXPECT_EQ(cut[4], std::string(60, 'a') + "\xC3\xA9" + std::string(19, 'b'));

  auto either = labelsOf(R"({"AA:BB:CC:DD:EE:01":"Upper","aa:bb:cc:dd:ee:01":"Lower"})");
  // Both keys, which differ only in case, match the device, and which one wins is not fixed, so
  // either label is accepted.
  EXPECT_TRUE(either[1] == "Upper" || either[1] == "Lower") << either[1];
}

TEST(NLBWImport, RefusesBadLabelsFiles) {
  const std::string input =
      exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), q("192.168.1.20"), "9", "0")});
  // A labels file must hold one JSON object with no duplicate keys; an empty file is invalid JSON,
  // not an absence of labels.
  EXPECT_EQ(importError(input, "[]"), "The labels file must be a JSON object of id to name.");
  EXPECT_EQ(importError(input, R"({"a":"x","a":"y"})"), "Labels is not valid JSON.");
  EXPECT_EQ(importError(input, R"({} {})"), "Labels must hold one JSON object.");
  EXPECT_EQ(importError(input, ""), "Labels is not valid JSON.");
  EXPECT_EQ(importError(input, R"({"aa:bb:cc:dd:ee:01":"TV\u200bRoom"})"),
            "devices[0].label contains control characters.");
}

TEST(NLBWImport, ChecksTheTimesGiven) {
  const std::string input =
      exportOf(kMacIPColumns, {macIPRow(q("aa:bb:cc:dd:ee:01"), q("192.168.1.20"), "9", "0")});
  Times blank;
  blank.observed = " " + blank.observed;
  // A leading space makes the timestamp invalid; it is not trimmed.
  EXPECT_EQ(importError(input, {}, blank), "observed_at must be an RFC 3339 timestamp string.");
  Times future;
  future.observed = minutesAgo(-10);
  // period_end moves along with observed_at, so only the future check fails.
  future.end = future.observed;
  EXPECT_EQ(importError(input, {}, future), "observed_at is in the future. Check the clocks.");
  Times reversed;
  reversed.start = minutesAgo(0);
  reversed.end = minutesAgo(30);
  EXPECT_EQ(importError(input, {}, reversed), "period_start is after period_end.");
}

TEST(NLBWImport, AggregateRefusesWhatIsNotAnObject) {
  auto read = readStrictJSON("5");
  // aggregateNLBW called directly on a non-object gives the same message as a full import.
  EXPECT_EQ(aggregateNLBW(read->document.root()).error().text(),
            "Input must be the JSON object printed by nlbw -c json.");
  json::array devices;
  EXPECT_EQ(applyNLBWLabels(devices, read->document.root()).error().text(),
            "The labels file must be a JSON object of id to name.");
}

TEST(NLBWImport, LabelsPassOverDevicesOfAnotherShape) {
  auto labels = readStrictJSON(R"({"aa:bb:cc:dd:ee:01":"TV","192.168.1.20":"By address"})");
  ASSERT_TRUE(labels);
  struct Case {
    const char* device;
    const char* after;
  };
  const Case cases[] = {
      {"5", "5"},
      {"null", "null"},
      {"{}", "{}"},
      {R"({"id":5,"label":"x"})", R"({"id":5,"label":"x"})"},
      {R"({"id":"mac-aa:bb:cc:dd:ee:01"})", R"({"id":"mac-aa:bb:cc:dd:ee:01","label":"TV"})"},
      {R"({"id":"ip-x","address":5,"label":"x"})", R"({"address":5,"id":"ip-x","label":"x"})"},
      {R"({"id":"ip-x","address":"192.168.1.20"})",
       R"({"address":"192.168.1.20","id":"ip-x","label":"By address"})"},
  };
  // Each device is labelled on its own: anything that is not an object, an id that is not a
  // string, or an address that is not a string is left as it is without throwing. A mac- id finds
  // its label by MAC, and an ip- device with a string address finds one by address.
  for (const Case& c : cases) {
    json::array devices{*parseJSON(c.device)};
    Status labelled;
    EXPECT_NO_THROW(labelled = applyNLBWLabels(devices, labels->document.root())) << c.device;
    EXPECT_TRUE(labelled) << c.device;
    EXPECT_EQ(writeJSON(devices), writeJSON(json::array{*parseJSON(c.after)})) << c.device;
  }
}
