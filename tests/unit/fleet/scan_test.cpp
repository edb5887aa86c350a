// Every scan here runs inside a network namespace of the test's own with only
// `lo` up, on loopback networks (or on a private network that has no route
// there, so every connect fails at once): nothing can leave the machine.
#include "fleet/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "fakes/fake_pihole.h"
#include "fakes/netns.h"
#include "fleet/demo.h"
#include "fleet/fleet.h"
#include "fleet_setup_access.h"

using namespace ombrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each message starts with "400 " because outcome puts the API status code in front. kNoNetwork is
// for a missing or unparseable network, kTooLarge for one over 1024 addresses, kNotLocal for one
// outside local ranges, and kNotText for a value that is not a string.
const char kNoNetwork[] =
    "400 Cannot find a local network. Type an IPv4 network such as your router's subnet, or add "
    "the Pi-hole address directly.";
const char kTooLarge[] =
    "400 Scan one home IPv4 network of up to 1024 addresses (a /22 or smaller).";
const char kNotLocal[] = "400 Ombrel only scans your local network.";
const char kNotText[] = "400 Type a network in a.b.c.0/24 form.";

// For text that is not a JSON object, this records a non-fatal failure and returns {}, so the scan
// still runs with an empty body.
json::object body(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

// "<status> <message>" for an APIError, "error: <text>" for another error,
// or the answer's JSON.
std::string outcome(const Result<json::object>& result) {
  if (result) return writeJSON(*result);
  // findAPI finds an error that carries an HTTP status code, even when other errors wrap it.
  if (const Error* api = result.error().findAPI()) {
    return std::to_string(api->code()) + " " + api->text();
  }
  return "error: " + result.error().text();
}

// The answer without its `seconds`, which depends on the clock.
std::string withoutSeconds(const Result<json::object>& result) {
  if (!result) return outcome(result);
  json::object copy = *result;
  EXPECT_TRUE(copy.contains("seconds"));
  copy.erase("seconds");
  return writeJSON(copy);
}

// An ASSERT failure here returns only from this helper. The calling test goes on, but it is
// already marked failed.
void ip(std::vector<std::string> args) {
  Status run = runWithStreams(Context::background(), ProcessCommand{"ip", args});
  ASSERT_TRUE(run) << "ip: " << run.error().text();
}

// Each test gets a temporary directory named from the process id and the test name, so parallel
// runs do not share a hosts.json file.
class FleetScan : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("ombrel-scan-" + std::to_string(::getpid()) + "-" + test->name());
    // Clears anything left by an earlier run with the same id and name before the test writes its
    // own hosts file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The fleet is closed before its directory is removed. The error_code overload keeps a failed
    // removal from throwing during teardown.
    if (fleet_) fleet_->Close();
    fleet_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // hosts.json is written only when text is given, so an empty string opens a fleet with no
  // configured hosts.
  Fleet& open(const std::string& hosts = "", bool demo = false) {
    const fs::path path = dir_ / "hosts.json";
    if (!hosts.empty()) std::ofstream(path) << hosts;
    auto fleet = NewFleet(path.string(), demo, 0s);
    EXPECT_TRUE(fleet) << fleet.error().text();
    fleet_ = fleet ? *fleet : nullptr;
    return *fleet_;
  }

  // Needs open() first, because it calls into fleet_.
  std::string scan(std::string_view request, const std::set<std::string>& skip = {}) {
    return withoutSeconds(fleet_->Scan(Context::background(), body(request), skip));
  }

  std::unique_ptr<FakePihole> fake(FakePiholeOptions options) {
    auto started = FakePihole::start(std::move(options));
    EXPECT_TRUE(started) << started.error().text();
    return started ? std::move(*started) : nullptr;
  }

  fs::path dir_;
  std::shared_ptr<Fleet> fleet_;
};

}  // namespace

// In demo mode every body, even an invalid one, gets the fixture's scan answer. This still happens
// while holdScan keeps the scan slot taken, so demo scans do not need the slot.
TEST_F(FleetScan, DemoAnswersTheFixturesScanForAnyBodyWithoutTheSlot) {
  Fleet& fleet = open("", true);
  const std::string fixture = writeJSON(readFleetDemo().scan);
  ASSERT_TRUE(FleetSetupTestAccess::holdScan(fleet));
  for (const char* request :
       {"{}", R"({"cidr":5})", R"({"cidr":"8.8.8.0/24"})", R"({"network":"192.168.0.0/16"})"}) {
    EXPECT_EQ(outcome(fleet.Scan(Context::background(), body(request), {})), fixture) << request;
  }
  FleetSetupTestAccess::releaseScan(fleet);
}

// While the slot is held, 429 is returned even for a body that would fail validation. After
// release, two scans in a row both succeed, so each scan frees the slot when it ends.
TEST_F(FleetScan, ASecondScanWhileOneRunsAnswers429) {
  if (!inPrivateNetwork()) return;
  Fleet& fleet = open();
  ASSERT_TRUE(FleetSetupTestAccess::holdScan(fleet));
  EXPECT_EQ(scan(R"({"cidr":"127.0.0.0/30"})"), "429 A scan is already running.");
  EXPECT_EQ(scan(R"({"cidr":5})"), "429 A scan is already running.");
  FleetSetupTestAccess::releaseScan(fleet);
  EXPECT_EQ(scan(R"({"cidr":"127.0.0.0/30"})"),
            R"({"checked":2,"found":[],"network":"127.0.0.0/30"})");
  EXPECT_EQ(scan(R"({"cidr":"127.0.0.0/30"})"),
            R"({"checked":2,"found":[],"network":"127.0.0.0/30"})");
}

TEST_F(FleetScan, RefusesInputInTheOrderOfTheChecks) {
  if (!inPrivateNetwork()) return;
  open();
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"cidr":5})", kNotText},
      {R"({"cidr":true})", kNotText},
      {R"({"cidr":["127.0.0.0/30"]})", kNotText},
      {R"({"network":{}})", kNotText},
      {R"({"cidr":5,"network":"127.0.0.0/30"})", kNotText},
      {R"({"cidr":"192.168.1.5"})", kNoNetwork},
      {R"({"cidr":"   "})", kNoNetwork},
      {R"({"cidr":"kitchen.lan/24"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/33"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/024"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/+24"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/-1"})", kNoNetwork},
      {R"({"cidr":"192.168.001.0/24"})", kNoNetwork},
      {R"({"cidr":"192.168.1.0/24/24"})", kNoNetwork},
      {R"({"cidr":"fe80::1%lo/120"})", kNoNetwork},
      {R"({"cidr":"fd00::/129"})", kNoNetwork},
      {R"({})", kNoNetwork},
      {R"({"cidr":null})", kNoNetwork},
      {R"({"cidr":""})", kNoNetwork},
      {R"({"network":""})", kNoNetwork},
      {R"({"network":null})", kNoNetwork},
      {R"({"cidr":null,"network":"127.0.0.0/30"})", kNoNetwork},
      {R"({"cidr":"","network":"127.0.0.0/30"})", kNoNetwork},
      {R"({"cidr":"192.168.0.0/21"})", kTooLarge},
      {R"({"cidr":"0.0.0.0/0"})", kTooLarge},
      {R"({"cidr":"8.8.0.0/16"})", kTooLarge},
      {R"({"cidr":"fd00::/120"})", kTooLarge},
      {R"({"cidr":"::ffff:192.168.1.0/120"})", kTooLarge},
      {R"({"cidr":"8.8.8.0/24"})", kNotLocal},
      {R"({"cidr":"0.0.0.0/24"})", kNotLocal},
      {R"({"cidr":"224.0.0.0/24"})", kNotLocal},
      {R"({"cidr":"100.128.0.0/22"})", kNotLocal},
      {R"({"cidr":"172.32.0.1/24"})", kNotLocal},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.request), c.want) << c.request;
}

TEST_F(FleetScan, CountsTheTargetsOfEachPrefixLength) {
  if (!inPrivateNetwork()) return;
  open();
  const struct {
    const char* request;
    std::set<std::string> skip;
    const char* want;
  } cases[] = {
      {R"({"cidr":"127.0.0.5/32"})", {}, R"({"checked":1,"found":[],"network":"127.0.0.5/32"})"},
      {R"({"cidr":"127.0.0.5/31"})", {}, R"({"checked":2,"found":[],"network":"127.0.0.4/31"})"},
      {R"({"cidr":"127.0.0.5/30"})", {}, R"({"checked":2,"found":[],"network":"127.0.0.4/30"})"},
      {R"({"cidr":"127.0.0.5/30"})",
       {"127.0.0.4", "127.0.0.5"},
       R"({"checked":1,"found":[],"network":"127.0.0.4/30"})"},
      {R"({"cidr":"127.0.1.77/24"})", {}, R"({"checked":254,"found":[],"network":"127.0.1.0/24"})"},
      {R"({"network":" \t127.0.1.77/24\n"})",
       {"127.0.1.0", "127.0.1.255", "127.0.2.1"},
       R"({"checked":254,"found":[],"network":"127.0.1.0/24"})"},
      {R"({"cidr":"127.0.3.255/22"})",
       {},
       R"({"checked":1022,"found":[],"network":"127.0.0.0/22"})"},
      {R"({"cidr":"192.168.1.77/24"})",
       {},
       R"({"checked":254,"found":[],"network":"192.168.1.0/24"})"},
      {R"({"cidr":"192.168.1.77/24"})",
       {"192.168.1.20", "192.168.1.77"},
       R"({"checked":252,"found":[],"network":"192.168.1.0/24"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.request, c.skip), c.want) << c.request;
}

TEST_F(FleetScan, SecondsAreRoundedToATenth) {
  if (!inPrivateNetwork()) return;
  Fleet& fleet = open();
  auto answer = fleet.Scan(Context::background(), body(R"({"cidr":"127.0.0.0/24"})"), {});
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(answer->at("seconds").is_double());
  const double seconds = answer->at("seconds").as_double();
  EXPECT_GE(seconds, 0);
  // True only when seconds has at most one decimal place, for example 0.3 but not 0.25.
  EXPECT_EQ(std::round(seconds * 10) / 10, seconds);
}

// A request whose context is already cancelled still returns the full target count with nothing
// found, not an error.
TEST_F(FleetScan, AScanWhoseRequestEndedStillAnswersWithItsCount) {
  if (!inPrivateNetwork()) return;
  Fleet& fleet = open();
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  EXPECT_EQ(withoutSeconds(fleet.Scan(ended, body(R"({"cidr":"127.0.0.0/22"})"), {})),
            R"({"checked":1022,"found":[],"network":"127.0.0.0/22"})");
}

TEST_F(FleetScan, FindsPiholesInNumericOrderWithNamesAndAddedFlags) {
  if (!inPrivateNetwork({.hosts = "127.0.0.1 localhost\n127.0.0.2 kitchen.lan.\n"
                                  "127.0.0.9 office.lan\n127.0.0.3 web.lan\n"})) {
    return;
  }
  auto kitchen = fake({.address = "127.0.0.2", .port = 80});
  auto office = fake({.address = "127.0.0.9", .port = 80, .password = "pw"});
  auto garage = fake({.address = "127.0.0.10", .port = 80, .password = "pw", .totp = true});
  auto web = fake({.address = "127.0.0.3", .port = 80});
  auto elsewhere = fake({.address = "127.0.0.20", .port = 80});
  ASSERT_TRUE(kitchen && office && garage && web && elsewhere);
  web->addRule({.method = "GET", .path = "/api/auth", .status = 404});
  open(R"({"hosts":[{"id":"a","ip":"127.0.0.2"},{"id":"b","ip":"127.0.0.9:80"},)"
       R"({"id":"c","ip":"office.lan"}]})");

  EXPECT_EQ(
      scan(R"({"cidr":"127.0.0.0/28"})"),
      R"({"checked":14,"found":[)"
      R"({"added":true,"address":"127.0.0.2","name":"kitchen.lan","needs_password":false,"totp":false},)"
      R"({"added":false,"address":"127.0.0.9","name":"office.lan","needs_password":true,"totp":false},)"
      R"({"added":false,"address":"127.0.0.10","name":null,"needs_password":true,"totp":true}],)"
      R"("network":"127.0.0.0/28"})");
  // Each probe is a single GET /api/auth without a session header.
  for (const auto* p : {kitchen.get(), office.get(), garage.get(), web.get()}) {
    auto seen = p->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/auth");
    EXPECT_FALSE(seen[0].header("X-FTL-SID"));
  }
  EXPECT_TRUE(elsewhere->requests().empty());

  // Skipping .9 and .2 takes the 14 targets down to 12. The skipped fakes get no new request.
  EXPECT_EQ(
      scan(R"({"cidr":"127.0.0.0/28"})", {"127.0.0.9", "127.0.0.2"}),
      R"({"checked":12,"found":[)"
      R"({"added":false,"address":"127.0.0.10","name":null,"needs_password":true,"totp":true}],)"
      R"("network":"127.0.0.0/28"})");
  EXPECT_EQ(office->requests().size(), 1u);
  EXPECT_EQ(kitchen->requests().size(), 1u);
}

TEST(FleetDefaultNetwork, IsTheSlash24OfTheLocalAddress) {
  if (!inPrivateNetwork({.loopbackAddresses = {"10.0.5.23/24"}})) return;
  // A default route through lo with this source address gives fleetDefaultNetwork a route to read.
  // It uses the /24 containing the source address.
  ip({"route", "add", "default", "dev", "lo", "src", "10.0.5.23"});
  auto network = fleetDefaultNetwork();
  ASSERT_TRUE(network) << network.error().text();
  EXPECT_EQ(network->toString(), "10.0.5.0/24");
}

TEST(FleetDefaultNetwork, RefusesAPublicLocalAddress) {
  if (!inPrivateNetwork({.loopbackAddresses = {"203.0.113.7/24"}})) return;
  ip({"route", "add", "default", "dev", "lo", "src", "203.0.113.7"});
  auto network = fleetDefaultNetwork();
  // A source address outside the private ranges is refused, even though the route exists.
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().text(), "no private IPv4 route");
}

TEST(FleetDefaultNetwork, FailsWithoutARoute) {
  if (!inPrivateNetwork()) return;
  // The namespace has only lo up and no default route, so the lookup fails.
  EXPECT_FALSE(fleetDefaultNetwork());
}
