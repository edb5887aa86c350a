/*
 * Tests of importNLBW, which turns a JSON traffic export into a snapshot of per-device traffic and
 * prints it or writes it to a file. importWith puts a string in place of std::cin and collects
 * standard output and error in strings, so each test checks the returned status and both streams.
 * The ImportFiles fixture makes a temporary folder per process that holds the export and a labels
 * map. The tests check that arguments are checked in a fixed order before any file is touched,
 * that rows without a usable identity are counted on standard error, and that a failure leaves the
 * output file as it was.
 */
#include "server/import_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/flags.h"

using namespace ombrel;

namespace {

// Expected usage: the command's own lines first, then FlagSet's defaults sorted by name.
const char kUsage[] =
    "Convert OpenWrt nlbwmon JSON into Ombrel device traffic.\n"
    "\n"
    "  ombrel import-nlbwmon --input nlbw.json --observed-at TIME --period-start TIME "
    "--period-end TIME --output traffic.json\n"
    "\n"
    "Use the actual accounting period; the input JSON has no timestamps.\n"
    "  -input string\n"
    "    \tnlbw JSON file, or - for stdin (default \"-\")\n"
    "  -labels string\n"
    "    \tOptional JSON map of MAC/IP to device name\n"
    "  -observed-at string\n"
    "    \tTime the counters were read, as RFC3339\n"
    "  -output string\n"
    "    \tSnapshot file to replace atomically (default: stdout)\n"
    "  -period-end string\n"
    "    \tAccounting-period end, normally the observation time\n"
    "  -period-start string\n"
    "    \tActual nlbwmon accounting-period start, as RFC3339\n";

// Two devices and one row that names none.
const char kExport[] =
    R"({"columns":["family","mac","ip","conns","rx_bytes","rx_pkts","tx_bytes","tx_pkts"],
 "data":[[4,"64:66:b3:47:e1:b9","10.11.12.7",1,100,1,50,1],
         [4,"00:00:00:00:00:00","not an address",1,7,1,3,1],
         [4,"a0:99:9b:94:59:06",null,1,10,1,20,1]]})";

// The middle export row is dropped. Each id is "mac-" plus the MAC. A label with no match in the
// labels map falls back to the address, or to the MAC when the address is null. Keys are sorted,
// observed_at keeps the offset it was given, and the text ends with a line feed.
const char kPrinted[] = R"({
  "devices": [
    {
      "address": "10.11.12.7",
      "id": "mac-64:66:b3:47:e1:b9",
      "label": "10.11.12.7",
      "rx_bytes": 100,
      "tx_bytes": 50
    },
    {
      "address": null,
      "id": "mac-a0:99:9b:94:59:06",
      "label": "a0:99:9b:94:59:06",
      "rx_bytes": 10,
      "tx_bytes": 20
    }
  ],
  "observed_at": "2025-03-09T08:05:00+01:00",
  "period_end": "2025-03-09T07:05:00Z",
  "period_start": "2025-03-01T00:00:00Z",
  "schema_version": 1,
  "scope": "period total",
  "source": "nlbwmon"
}
)";

const char kSkipped[] = "Skipped 1 rows without a usable device identity.\n";

struct Outcome {
  Status status;
  std::string out;
  std::string err;
  // Empty on success, so tests can compare the text directly with an expected message.
  std::string text() const { return status ? "" : status.error().text(); }
};

// Runs the command with `input` as standard input.
Outcome importWith(std::vector<std::string> arguments, const std::string& input = "") {
  std::istringstream stdinText(input);
  // std::cin must get its buffer back before stdinText is destroyed; otherwise later reads of
  // std::cin would use a freed buffer.
  std::streambuf* saved = std::cin.rdbuf(stdinText.rdbuf());
  std::ostringstream out, err;
  Status status = importNLBW(arguments, out, err);
  std::cin.rdbuf(saved);
  return {status, out.str(), err.str()};
}

// Appends the three required times. Values are fixed, so the printed snapshot can be compared byte
// for byte.
std::vector<std::string> withTimes(std::vector<std::string> arguments) {
  for (const char* a : {"--observed-at", "2025-03-09T08:05:00+01:00", "--period-start",
                        "2025-03-01T00:00:00Z", "--period-end", "2025-03-09T07:05:00Z"}) {
    arguments.emplace_back(a);
  }
  return arguments;
}

// The three times, then `more`: a later occurrence replaces the earlier value.
std::vector<std::string> afterTimes(std::vector<std::string> more) {
  auto arguments = withTimes({});
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

struct ImportFiles : ::testing::Test {
  ImportFiles() {
    // The process id in the name keeps test processes running at the same time from sharing a
    // folder. Removing it first clears anything left by an earlier run.
    dir = std::filesystem::temp_directory_path() /
          ("ombrel-import-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "nlbw.json") << kExport;
    std::ofstream(dir / "labels.json") << R"({"64:66:b3:47:e1:b9":"Kitchen"})";
  }
  ~ImportFiles() override { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(ImportCommand, HelpWritesTheUsageOnStandardErrorOnly) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    auto r = importWith({help});
    // Help must return the help kind, print the usage on standard error only, and leave standard
    // output empty.
    ASSERT_FALSE(r.status) << help;
    EXPECT_TRUE(r.status.error().is(kHelpRequestedKind)) << help;
    EXPECT_EQ(r.err, kUsage) << help;
    EXPECT_EQ(r.out, "") << help;
  }
}

TEST(ImportCommand, ParserErrorsComeWithTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"--input"}, "flag needs an argument: -input"},
      {{"--output"}, "flag needs an argument: -output"},
      {{"---input", "x"}, "bad flag syntax: ---input"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = importWith(c.arguments);
    EXPECT_EQ(r.text(), c.message);
    // A parser error writes its message as one line, then the usage, and returns the same message.
    EXPECT_EQ(r.err, c.message + "\n" + kUsage) << c.message;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ImportFiles, ChecksArgumentsInOrder) {
  const std::string missing = path("missing.json");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "--observed-at, --period-start and --period-end are required"},
      {{"--input", missing}, "--observed-at, --period-start and --period-end are required"},
      {afterTimes({"--period-end", ""}),
       "--observed-at, --period-start and --period-end are required"},
      {{path("nlbw.json")}, "unexpected argument; use import-nlbwmon --help"},
      {{"-"}, "unexpected argument; use import-nlbwmon --help"},
      {{"--input", missing, "extra"}, "unexpected argument; use import-nlbwmon --help"},
      {withTimes({"--input", missing, "--labels", missing}), "cannot open the nlbwmon input"},
      {withTimes({"--input", ""}), "cannot open the nlbwmon input"},
      {withTimes({"--input", path("nlbw.json"), "--labels", missing}),
       "cannot open the device labels"},
      {withTimes({"--input", path("nlbw.json"), "--output", path("no-folder/traffic.json")}),
       "The output file cannot be created."},
  };
  for (const auto& c : cases) {
    auto r = importWith(c.arguments, kExport);
    EXPECT_EQ(r.text(), c.message);
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, "") << c.message << ": nothing on standard error but the parser's own lines";
  }
  // A failed output must not create the folder it would have gone into.
  EXPECT_FALSE(std::filesystem::exists(dir / "no-folder"));
}

TEST(ImportCommand, PrintsTheSnapshotReadFromStandardInput) {
  // Standard input is read both without --input and with "-", and an empty --labels means no
  // labels.
  for (auto arguments : {withTimes({}), withTimes({"--input", "-"}), withTimes({"--labels", ""})}) {
    auto r = importWith(arguments, kExport);
    ASSERT_TRUE(r.status) << r.text();
    EXPECT_EQ(r.out, kPrinted);
    EXPECT_EQ(r.err, kSkipped);
  }
}

TEST(ImportCommand, PrintsAnEmptyDeviceListAndNoSkippedLine) {
  // Empty data gives an empty device list and no skipped-rows line.
  auto r = importWith(withTimes({}), R"({"columns":["mac","rx_bytes","tx_bytes"],"data":[]})");
  ASSERT_TRUE(r.status) << r.text();
  EXPECT_NE(r.out.find("\n  \"devices\": [],\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(ImportCommand, ReportsARefusedExportUnchanged) {
  // A top-level array is refused. The message is returned as it is, and nothing is printed.
  auto r = importWith(withTimes({}), "[]");
  EXPECT_EQ(r.text(), "Input must be the JSON object printed by nlbw -c json.");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ImportFiles, ReplacesTheOutputFileAndNamesTheDevices) {
  std::ofstream(dir / "traffic.json") << "old";
  // The "old" file must be replaced. Standard output stays empty, and the labels map turns the
  // first device's label into "Kitchen".
  auto r = importWith(withTimes({"--input", path("nlbw.json"), "--labels", path("labels.json"),
                                 "--output", path("traffic.json")}));
  ASSERT_TRUE(r.status) << r.text();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kSkipped);
  auto written = parseJSON(readFile(dir / "traffic.json"));
  ASSERT_TRUE(written) << readFile(dir / "traffic.json");
  EXPECT_EQ(written->at("devices").at(0).at("label").as_string(), "Kitchen");
}

TEST_F(ImportFiles, LeavesTheOutputFileAloneAfterAFailure) {
  std::ofstream(dir / "traffic.json") << "old";
  std::ofstream(dir / "bad.json") << "{";
  // "{" is truncated JSON, so reading fails. The existing output must keep its old content, and
  // nothing must be printed.
  auto r = importWith(withTimes({"--input", path("bad.json"), "--output", path("traffic.json")}));
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "traffic.json"), "old");
}
