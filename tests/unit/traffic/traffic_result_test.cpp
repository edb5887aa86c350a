/*
 * Checks how a traffic file on disk becomes the traffic answer. TrafficSnapshot reads a path, or
 * makes demo data, sorts it into demo, ok, stale, unavailable or error, and as_object() gives the
 * answer object. Each fixture test works in its own temporary folder. It writes snapshot text
 * built by snapshotJSON and reads it back through result() at a fixed clock. Permission cases fork
 * a child that becomes nobody. The last tests call trafficAge, trafficFileError and trafficResult
 * directly to pin down age texts, errno sorting and which statuses carry devices.
 */
#include "traffic/traffic_result.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/rfc3339.h"

using namespace ombrel;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
// Fixed clock for result(), one minute after the observed_at most snapshots here carry, so they
// count as fresh; the demo test also reads its whole-second value back.
const system_clock::time_point kNow = sys_days(year(2025) / 3 / 9) + hours(7) + minutes(5);

// Splices raw JSON text, so `devices` must already be a valid array. observed_at doubles as
// period_end, and period_start is a fixed earlier instant, so start stays before end unless a test
// edits it.
std::string snapshotJSON(const std::string& observedAt, const std::string& devices) {
  return R"({"schema_version":1,"source":"nlbwmon","scope":"period total","observed_at":")" +
         observedAt + R"(","period_start":"2025-03-01T00:00:00Z","period_end":")" + observedAt +
         R"(","devices":)" + devices + "}";
}

// Device a has an address and b has none; their sums are rx 10+100=110 and tx 5+1=6, and the ok
// test expects b, written second, to come out first.
const std::string kTwoDevices =
    R"([{"id":"a","label":"Laptop","address":"192.0.2.5","rx_bytes":10,"tx_bytes":5},)"
    R"({"id":"b","label":"TV","rx_bytes":100,"tx_bytes":1}])";

class TrafficResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ombrel-traffic-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; the chmod below
    // opens it so a child running as nobody can reach the files inside.
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    ::chmod(dir_.c_str(), 0755);
  }
  // Gives every real subfolder full permissions first, so remove_all can enter a folder a test
  // narrowed; links are skipped so no permission change goes through a link.
  void TearDown() override {
    for (auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_directory() && !entry.is_symlink())
        fs::permissions(entry.path(), fs::perms::all);
    }
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The unnamed ofstream is destroyed at the end of its statement, so the content is flushed and
  // the file closed before the path is returned.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  json::object result(const std::string& p, system_clock::time_point now = kNow) const {
    return TrafficSnapshot(p, false, now).as_object();
  }

  fs::path dir_;
};

// Runs `fn` in a child process as the unprivileged user nobody and returns
// what it returned; root passes every permission check, so these cases need
// another user.
std::string asNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // In the child, setgid must come before setuid, since after dropping the user id the process may
  // no longer change its group; _exit skips the inherited exit handlers.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ? fn() : "setuid failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent closed its write end above, so read returns 0 once the child exits; with that end
  // still open the loop would never finish.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Shape of an answer with no usable snapshot: every snapshot member present and null, and no
// devices; at() also proves each key exists.
void expectNoSnapshot(const json::object& r) {
  for (const char* key :
       {"source", "scope", "observed_at", "period_start", "period_end", "totals"}) {
    EXPECT_TRUE(r.at(key).is_null()) << key;
  }
  EXPECT_TRUE(r.at("devices").as_array().empty());
}

}  // namespace

TEST_F(TrafficResultTest, DemoListsTheTenMadeUpDevices) {
  // The 123456 microseconds are gone from the expected times, so demo timestamps are whole
  // seconds, and period_start is period_end less 24 hours.
  const auto now = kNow + microseconds(123456);
  json::object r = TrafficSnapshot(path("traffic.json"), true, now).as_object();
  EXPECT_EQ(r.at("status"), "demo");
  EXPECT_EQ(r.at("message"), "Demo data. These devices are made up.");
  EXPECT_EQ(r.at("source"), "demo");
  EXPECT_EQ(r.at("scope"), "last 24 hours");
  EXPECT_EQ(r.at("observed_at"), "2025-03-09T07:05:00Z");
  EXPECT_EQ(r.at("period_end"), "2025-03-09T07:05:00Z");
  EXPECT_EQ(r.at("period_start"), "2025-03-08T07:05:00Z");
  EXPECT_EQ(r.at("totals"), (json::object{{"rx_bytes", 39624000000u}, {"tx_bytes", 9810500000u}}));
  std::vector<std::string> ids;
  for (const auto& d : r.at("devices").as_array()) {
    ids.emplace_back(d.at("id").as_string());
    EXPECT_TRUE(d.at("address").is_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"demo-tv", "demo-laptop", "demo-phone-a", "demo-console",
                                           "demo-nas", "demo-tablet", "demo-phone-b", "demo-camera",
                                           "demo-speaker", "demo-thermostat"}));
  // The expected text has its keys in alphabetical order, so this also depends on the key order
  // writeJSON produces.
  EXPECT_EQ(writeJSON(r.at("devices").as_array()[0]),
            R"({"address":"192.0.2.10","id":"demo-tv","label":"Living room TV",)"
            R"("rx_bytes":18400000000,"tx_bytes":610000000})");
  // Nine members: status, message, source, scope, observed_at, period_start, period_end, totals
  // and devices; any extra member fails here.
  EXPECT_EQ(r.size(), 9u);
}

TEST_F(TrafficResultTest, MissingFileIsUnavailable) {
  json::object r = result(path("traffic.json"));
  EXPECT_EQ(r.at("status"), "unavailable");
  EXPECT_EQ(r.at("message"), "No traffic data yet. The traffic file does not exist.");
  expectNoSnapshot(r);
  EXPECT_EQ(r.size(), 9u);
}

// A link whose target does not exist counts as a missing file, not as a rejected one.
TEST_F(TrafficResultTest, DanglingLinkIsAMissingFile) {
  fs::create_symlink(path("gone.json"), path("traffic.json"));
  EXPECT_EQ(result(path("traffic.json")).at("status"), "unavailable");
}

TEST_F(TrafficResultTest, ReadsThroughALink) {
  write("real.json", snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices));
  fs::create_symlink(path("real.json"), path("traffic.json"));
  EXPECT_EQ(result(path("traffic.json")).at("status"), "ok");
}

// A folder, a FIFO with no writer and a link to a folder get the same rejection. A blocking open
// of that FIFO for reading would wait for a writer, so the test also shows the check does not
// hang. /dev/null is refused too.
TEST_F(TrafficResultTest, RefusesPathsThatAreNotRegularFiles) {
  fs::create_directory(path("folder"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  fs::create_symlink(path("folder"), path("link-to-folder"));
  for (const char* name : {"folder", "pipe", "link-to-folder"}) {
    json::object r = result(path(name));
    EXPECT_EQ(r.at("status"), "error") << name;
    EXPECT_EQ(r.at("message"), "Traffic file rejected: The traffic path is not a regular file.")
        << name;
    expectNoSnapshot(r);
  }
  EXPECT_EQ(result("/dev/null").at("message"),
            "Traffic file rejected: The traffic path is not a regular file.");
}

// A path through a regular file fails with ENOTDIR, which the errno test below sorts into cannot
// be opened.
TEST_F(TrafficResultTest, APathThroughAFileCannotBeOpened) {
  write("file", "x");
  EXPECT_EQ(result(path("file/traffic.json")).at("message"),
            "Traffic file rejected: The traffic file cannot be opened.");
}

// The padding makes the file exactly 1048576 bytes. Trailing spaces are valid JSON, so it is ok
// and read back byte for byte. One more byte is rejected, so the limit is inclusive.
TEST_F(TrafficResultTest, ReadsAtMost1048576Bytes) {
  std::string body = snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices);
  std::string exact = body + std::string(1048576 - body.size(), ' ');
  write("exact.json", exact);
  EXPECT_EQ(result(path("exact.json")).at("status"), "ok");
  EXPECT_EQ(readTrafficFile(path("exact.json")).value(), exact);
  write("over.json", exact + " ");
  json::object r = result(path("over.json"));
  EXPECT_EQ(r.at("status"), "error");
  EXPECT_EQ(r.at("message"),
            "Traffic file rejected: The traffic file is larger than 1048576 bytes.");
}

// Root only, because the child must be able to switch to nobody; the root-owned file at mode 0600
// then fails with EACCES.
TEST_F(TrafficResultTest, FileWithoutReadPermission) {
  if (::geteuid() != 0) GTEST_SKIP();
  const std::string p = write("traffic.json", snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices));
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(asNobody([&] { return std::string(result(p).at("message").as_string()); }),
            "Traffic file rejected: The traffic file cannot be read (permission denied).");
}

// The 0700 folder denies nobody the search right, so opening the file fails with EACCES before its
// content is ever read.
TEST_F(TrafficResultTest, FolderWithoutSearchPermission) {
  if (::geteuid() != 0) GTEST_SKIP();
  fs::create_directory(path("private"));
  const std::string p = write("private/traffic.json", "{}");
  ::chmod(path("private").c_str(), 0700);
  EXPECT_EQ(asNobody([&] { return std::string(result(p).at("message").as_string()); }),
            "Traffic file rejected: The traffic file cannot be read (permission denied).");
}

// A valid file with no devices is unavailable but keeps its descriptive members; only totals and
// devices are emptied.
TEST_F(TrafficResultTest, EmptyDeviceListIsUnavailableWithTheTexts) {
  json::object r = result(write("traffic.json", snapshotJSON("2025-03-09T07:04:00Z", "[]")));
  EXPECT_EQ(r.at("status"), "unavailable");
  EXPECT_EQ(r.at("message"), "The traffic file lists no devices.");
  EXPECT_EQ(r.at("source"), "nlbwmon");
  EXPECT_EQ(r.at("scope"), "period total");
  EXPECT_EQ(r.at("observed_at"), "2025-03-09T07:04:00Z");
  EXPECT_EQ(r.at("period_start"), "2025-03-01T00:00:00Z");
  EXPECT_EQ(r.at("period_end"), "2025-03-09T07:04:00Z");
  EXPECT_TRUE(r.at("totals").is_null());
  EXPECT_TRUE(r.at("devices").as_array().empty());
}

// Totals are 110 and 6; device b lacks an address and comes out with address null.
TEST_F(TrafficResultTest, ValidFileIsOkWithTotalsAndDevicesInOrder) {
  json::object r = result(write("traffic.json", snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices)));
  EXPECT_EQ(r.at("status"), "ok");
  EXPECT_EQ(r.at("message"), "");
  EXPECT_EQ(r.at("totals"), (json::object{{"rx_bytes", 110u}, {"tx_bytes", 6u}}));
  EXPECT_EQ(writeJSON(r.at("devices")),
            R"([{"address":null,"id":"b","label":"TV","rx_bytes":100,"tx_bytes":1},)"
            R"({"address":"192.0.2.5","id":"a","label":"Laptop","rx_bytes":10,"tx_bytes":5}])");
}

// Every case reads one file and sets the clock to its observed_at plus the age. Exactly 300 s is
// still ok and 1 µs more is stale, so staleness needs more than five minutes. A clock one minute
// behind the observation stays ok, and stale answers keep totals and devices.
TEST_F(TrafficResultTest, OldDataIsStaleWithItsAge) {
  const std::string p = write("traffic.json", snapshotJSON("2025-03-09T07:00:00Z", kTwoDevices));
  const auto observed = sys_days(year(2025) / 3 / 9) + hours(7);
  struct Case {
    system_clock::duration age;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {seconds(300), "ok", ""},
      {seconds(300) + microseconds(1), "stale", "Traffic data is 5 min old."},
      {minutes(59) + seconds(59), "stale", "Traffic data is 59 min old."},
      {minutes(90), "stale", "Traffic data is 1 h old."},
      {hours(47) + minutes(59), "stale", "Traffic data is 47 h old."},
      {hours(48), "stale", "Traffic data is 2 days old."},
      {days(10), "stale", "Traffic data is 10 days old."},
      {-minutes(1), "ok", ""},
  };
  for (const Case& c : cases) {
    json::object r = result(p, observed + c.age);
    EXPECT_EQ(r.at("status").as_string(), c.status) << c.message;
    EXPECT_EQ(r.at("message").as_string(), c.message);
    EXPECT_FALSE(r.at("totals").is_null());
    EXPECT_EQ(r.at("devices").as_array().size(), 2u);
  }
}

// Ages round down: 301 s is 5 min, and 71 h is 2 days since 71/24 is about 2.96.
TEST_F(TrafficResultTest, AgeTextsTruncate) {
  EXPECT_EQ(trafficAge(seconds(301)), "5 min");
  EXPECT_EQ(trafficAge(minutes(59) + seconds(59)), "59 min");
  EXPECT_EQ(trafficAge(hours(1)), "1 h");
  EXPECT_EQ(trafficAge(hours(47) + minutes(59)), "47 h");
  EXPECT_EQ(trafficAge(hours(48)), "2 days");
  EXPECT_EQ(trafficAge(hours(71)), "2 days");
}

// Moves period_start, 20 characters long, past period_end; breaking this rule drops the whole
// snapshot, unlike the empty list above.
TEST_F(TrafficResultTest, BrokenRuleIsAnErrorWithoutTheSnapshot) {
  std::string doc = snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices);
  doc.replace(doc.find("2025-03-01T00:00:00Z"), 20, "2025-03-10T00:00:00Z");
  json::object r = result(write("traffic.json", doc));
  EXPECT_EQ(r.at("status"), "error");
  EXPECT_EQ(r.at("message"), "Traffic file rejected: period_start is after period_end.");
  expectNoSnapshot(r);
}

// Each result reads the file afresh, so a file renamed into place shows on the very next call.
TEST_F(TrafficResultTest, ReplacedFileShowsOnTheNextRequest) {
  const std::string p = write("traffic.json", snapshotJSON("2025-03-09T07:04:00Z", "[]"));
  EXPECT_EQ(result(p).at("status"), "unavailable");
  write("new.json", snapshotJSON("2025-03-09T07:04:00Z", kTwoDevices));
  fs::rename(path("new.json"), p);
  EXPECT_EQ(result(p).at("status"), "ok");
}

// ENOENT is the missing-file case; EACCES and EPERM share the permission text; ENOTDIR and ELOOP
// both mean the path could not be opened.
TEST(TrafficFileError, SortsSystemErrorsIntoReasons) {
  EXPECT_TRUE(trafficFileError(ENOENT).isNotExist());
  EXPECT_EQ(trafficFileError(EACCES).text(),
            "The traffic file cannot be read (permission denied).");
  EXPECT_EQ(trafficFileError(EPERM).text(), "The traffic file cannot be read (permission denied).");
  EXPECT_EQ(trafficFileError(ENOTDIR).text(), "The traffic file cannot be opened.");
  EXPECT_EQ(trafficFileError(ELOOP).text(), "The traffic file cannot be opened.");
  EXPECT_FALSE(trafficFileError(ENOTDIR).isNotExist());
}

// For any status trafficResult keeps the snapshot's descriptive members, but only ok, stale and
// demo also get totals and devices.
TEST(TrafficResult, OnlyOkStaleAndDemoCarryDevices) {
  NormalisedSnapshot s;
  s.source = "x";
  s.devices.emplace_back(json::object{{"id", "a"}, {"rx_bytes", 1u}, {"tx_bytes", 2u}});
  s.rx_total = 1;
  s.tx_total = 2;
  json::object r = trafficResult("unavailable", "m", &s).as_object();
  EXPECT_EQ(r.at("source"), "x");
  EXPECT_TRUE(r.at("devices").as_array().empty());
  EXPECT_TRUE(r.at("totals").is_null());
  r = trafficResult("stale", "m", &s).as_object();
  EXPECT_EQ(r.at("totals"), (json::object{{"rx_bytes", 1u}, {"tx_bytes", 2u}}));
  EXPECT_EQ(r.at("devices").as_array().size(), 1u);
}

// Totals come from rx_total and tx_total, which stay 0 here, never from summing devices. A device
// that is a bare number, empty, or holds string, negative or fractional counts passes through
// unchanged without throwing.
TEST(TrafficResult, TotalsAreTheSnapshotsWhateverItsDevicesHold) {
  for (const char* device :
       {"5", "{}", R"({"rx_bytes":"1","tx_bytes":2})", R"({"rx_bytes":-1,"tx_bytes":2})",
        R"({"rx_bytes":1.5,"tx_bytes":2})"}) {
    NormalisedSnapshot s;
    s.devices.push_back(*parseJSON(device));
    json::value r;
    EXPECT_NO_THROW(r = trafficResult("ok", "", &s)) << device;
    EXPECT_EQ(writeJSON(r.as_object()["totals"]), R"({"rx_bytes":0,"tx_bytes":0})") << device;
    EXPECT_EQ(writeJSON(r.as_object()["devices"]), fmt::format("[{}]", writeJSON(s.devices[0])))
        << device;
  }
}
