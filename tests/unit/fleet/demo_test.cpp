#include "fleet/demo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fleet/hosts_file.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

// A fixed "now": 2026-03-14 15:09:26.535897 UTC, 566.535897 s past a
// ten-minute boundary.
const Clock::time_point kNow = Clock::time_point(1773500966535897us);
constexpr double kBoundary = 1773500400;

const std::vector<std::string> kAppLabels = {
    "YouTube",       "YouTube app",     "YouTube history",    "YouTube images", "X",
    "X API",         "X links",         "X images",           "X video",        "Instagram",
    "Instagram app", "Instagram media", "Google Shopping ads"};

double num(const json::value& v) {
  return v.to_number<double>();
}

const json::value& at(const json::value& v, std::string_view key) {
  return v.as_object().at(key);
}

std::set<std::string> keysOf(const json::object& o) {
  std::set<std::string> keys;
  for (const auto& m : o) keys.emplace(m.key());
  return keys;
}

std::vector<std::string> configIds(const fleetDemoData& demo) {
  std::vector<std::string> ids;
  for (const auto& c : demo.configs) ids.emplace_back(c.at("id").as_string());
  return ids;
}

}  // namespace

TEST(DemoFixture, ReferenceTimeIsATenMinuteBoundary) {
  auto demo = readFleetDemo();
  EXPECT_GT(demo.at, 0);
  EXPECT_EQ(static_cast<std::int64_t>(demo.at) % 600, 0);
  EXPECT_EQ(demo.at, static_cast<double>(static_cast<std::int64_t>(demo.at)));
}

TEST(DemoFixture, HasFourHostsThatPassTheHostsFileRules) {
  auto demo = readFleetDemo();
  ASSERT_EQ(demo.configs.size(), 4u);
  auto loaded = loadHostRecords(json::value(demo.configs));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 4u);
  int miniPCs = 0, pis = 0;
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    const auto& c = demo.configs[i].as_object();
    const hostConfig& h = (*loaded)[i];
    SCOPED_TRACE(h.id);
    EXPECT_EQ(h.ip, c.at("ip").as_string()) << "ip is stored as written";
    EXPECT_TRUE(h.ip.ends_with(".home.arpa")) << "ip lies under the home-network domain";
    EXPECT_EQ(h.ip.find(':'), std::string::npos) << "ip has no port";
    EXPECT_EQ(h.label, c.at("label").as_string()) << "label is set";
    EXPECT_EQ(h.kind, c.at("kind").as_string()) << "kind is set";
    if (h.kind.find("mini PC") != std::string::npos) ++miniPCs;
    if (h.kind.find("Raspberry Pi") != std::string::npos) ++pis;
    ASSERT_TRUE(h.ssh.has_value());
    EXPECT_EQ(h.ssh->find('@'), std::string::npos) << "ssh has no user part";
    EXPECT_EQ(c.at("auth"), json::value({{"none", true}}));
    EXPECT_EQ(c.at("os_upgrade"), json::value(true));
    EXPECT_FALSE(c.contains("scheme"));
    EXPECT_FALSE(c.contains("tls_server_name"));
    EXPECT_EQ(h.scheme, "http") << "loading only adds the default scheme";
  }
  EXPECT_EQ(miniPCs, 2) << "two mini PCs";
  EXPECT_EQ(pis, 2) << "two Raspberry Pi models";
}

TEST(DemoFixture, StateHoldsOneCompleteSuccessfulEntryPerHost) {
  auto demo = readFleetDemo();
  auto ids = configIds(demo);
  ASSERT_EQ(demo.state.size(), ids.size());
  int ftlBehind = 0;
  std::set<double> latencies, totals, gravityAges;
  for (const auto& config : demo.configs) {
    const auto& c = config.as_object();
    std::string id(c.at("id").as_string());
    SCOPED_TRACE(id);
    ASSERT_TRUE(demo.state.contains(id));
    const auto& e = demo.state.at(id).as_object();
    EXPECT_EQ(keysOf(e), (std::set<std::string>{"id", "label", "ip", "kind", "ssh", "os_upgrade",
                                                "ok", "summary", "blocking", "history",
                                                "top_domains", "top_blocked", "top_clients",
                                                "upstreams", "version", "latency_ms", "polled_at"}))
        << "exactly the members of a successful host entry";
    for (auto key : {"id", "label", "ip", "kind", "ssh", "os_upgrade"}) {
      EXPECT_EQ(e.at(key), c.at(key)) << key << " equals the host's record";
    }
    EXPECT_EQ(e.at("ok"), json::value(true));
    EXPECT_EQ(e.at("blocking"), json::value("enabled"));
    EXPECT_FALSE(e.contains("error"));
    EXPECT_FALSE(e.contains("admin_error"));
    EXPECT_EQ(num(e.at("polled_at")), demo.at);

    const auto& summary = e.at("summary");
    for (auto key : {"total", "blocked", "cached", "forwarded"}) {
      EXPECT_TRUE(at(at(summary, "queries"), key).is_number()) << key;
    }
    EXPECT_TRUE(at(at(summary, "clients"), "active").is_number());
    EXPECT_TRUE(at(at(summary, "clients"), "total").is_number());
    EXPECT_TRUE(at(at(summary, "gravity"), "domains_being_blocked").is_number());
    double age = demo.at - num(at(at(summary, "gravity"), "last_update"));
    EXPECT_GT(age, 3 * 3600) << "lists built more than 3 hours ago";
    EXPECT_LT(age, 10 * 3600) << "lists built less than 10 hours ago";
    gravityAges.insert(age);
    totals.insert(num(at(at(summary, "queries"), "total")));
    latencies.insert(num(e.at("latency_ms")));

    const auto& history = e.at("history").as_array();
    ASSERT_EQ(history.size(), 144u);
    for (std::size_t i = 0; i < history.size(); ++i) {
      EXPECT_EQ(num(at(history[i], "timestamp")), demo.at - 85800 + 600.0 * i);
      double total = num(at(history[i], "total"));
      EXPECT_LE(num(at(history[i], "blocked")), total);
      EXPECT_EQ(num(at(history[i], "blocked")) + num(at(history[i], "cached")) +
                    num(at(history[i], "forwarded")),
                total);
    }

    EXPECT_EQ(e.at("top_domains").as_array().size(), 6u);
    EXPECT_EQ(e.at("top_blocked").as_array().size(), 5u);
    EXPECT_EQ(e.at("top_clients").as_array().size(), 5u);
    for (const auto& row : e.at("top_clients").as_array()) {
      EXPECT_TRUE(row.as_object().contains("name"));
      EXPECT_TRUE(row.as_object().contains("ip"));
      EXPECT_TRUE(row.as_object().contains("count"));
    }
    const auto& upstreams = e.at("upstreams").as_array();
    ASSERT_EQ(upstreams.size(), 2u);
    for (const auto& u : upstreams) {
      for (auto key : {"ip", "name", "port", "count"}) EXPECT_TRUE(u.as_object().contains(key));
      EXPECT_TRUE(at(at(u, "statistics"), "response").is_number());
    }

    const auto& version = e.at("version").as_object();
    EXPECT_EQ(version.size(), 6u);
    for (auto c : {"core", "web"}) {
      EXPECT_EQ(version.at(c), version.at(std::string(c) + "_remote")) << c;
    }
    if (version.at("ftl") != version.at("ftl_remote")) ++ftlBehind;
  }
  EXPECT_EQ(ftlBehind, 1) << "one host's FTL differs from upstream";
  EXPECT_EQ(latencies.size(), 4u) << "latencies differ";
  EXPECT_EQ(totals.size(), 4u) << "query totals differ";
  EXPECT_EQ(gravityAges.size(), 4u) << "gravity ages differ";
}

TEST(DemoFixture, AdminDataPerHostFollowsTheAppTableAndTheLists) {
  auto demo = readFleetDemo();
  auto ids = configIds(demo);
  ASSERT_EQ(demo.admin.size(), ids.size());
  int furtherBlocked = 0, hostsWithOneRegexDeny = 0;
  std::set<double> pending;
  std::vector<double> listStatuses;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(demo.admin.contains(id));
    const auto& a = demo.admin.at(id).as_object();
    EXPECT_EQ(keysOf(a),
              (std::set<std::string>{"apps", "lists", "domains", "apt", "version", "at"}));
    EXPECT_EQ(num(a.at("at")), demo.at);
    EXPECT_EQ(a.at("version"), demo.state.at(id).at("version"));

    const auto& apps = a.at("apps").as_array();
    ASSERT_EQ(apps.size(), kAppLabels.size());
    for (std::size_t i = 0; i < apps.size(); ++i) {
      const auto& row = apps[i].as_object();
      EXPECT_EQ(row.at("label").as_string(), kAppLabels[i]);
      EXPECT_FALSE(row.at("domain").as_string().empty());
      bool blocked = row.at("blocked").as_bool();
      if (i == 12) {
        EXPECT_TRUE(blocked) << "the ad-service row is blocked everywhere";
      } else if (blocked) {
        ++furtherBlocked;
      }
      EXPECT_EQ(row.at("answer"), json::value(blocked ? "0.0.0.0" : "(normal answer)"));
    }
    const auto& firstApps = demo.admin.at(ids.front()).at("apps").as_array();
    for (std::size_t i = 0; i < apps.size(); ++i) {
      EXPECT_EQ(apps[i].at("domain"), firstApps[i].at("domain")) << "every host checks the same";
    }

    const auto& lists = a.at("lists").as_array();
    EXPECT_GE(lists.size(), 2u);
    EXPECT_LE(lists.size(), 4u);
    for (const auto& l : lists) {
      const auto& row = l.as_object();
      EXPECT_EQ(row.at("type"), json::value("block"));
      EXPECT_EQ(row.at("enabled"), json::value(true));
      EXPECT_EQ(num(row.at("date_updated")), demo.at - 2 * 3600);
      for (auto key : {"address", "number", "invalid_domains"}) EXPECT_TRUE(row.contains(key));
      listStatuses.push_back(num(row.at("status")));
    }

    const auto& domains = a.at("domains").as_object();
    EXPECT_EQ(domains.size(), 4u);
    for (auto kind : {"deny/exact", "deny/regex", "allow/exact", "allow/regex"}) {
      ASSERT_TRUE(domains.contains(kind)) << kind;
      EXPECT_TRUE(domains.at(kind).is_array());
    }
    if (domains.at("deny/regex").as_array().size() == 1) ++hostsWithOneRegexDeny;

    EXPECT_EQ(num(at(a.at("apt"), "lists_at")), demo.at - 5 * 3600);
    pending.insert(num(at(a.at("apt"), "pending")));
  }
  EXPECT_EQ(furtherBlocked, 1) << "one further app row is blocked, on one host";
  EXPECT_EQ(hostsWithOneRegexDeny, 1);
  EXPECT_EQ(*pending.begin(), 0) << "one host has no pending updates";
  EXPECT_GE(*pending.rbegin(), 24) << "one host has dozens";
  std::map<double, int> byStatus;
  for (double status : listStatuses) ++byStatus[status];
  ASSERT_EQ(byStatus.size(), 2u);
  EXPECT_EQ(std::min(byStatus.begin()->second, byStatus.rbegin()->second), 1)
      << "one list has a status other than the others";
}

TEST(DemoFixture, ScanFindsTwoConfiguredHostsAndOneNewOne) {
  auto demo = readFleetDemo();
  std::set<std::string> ips;
  for (const auto& c : demo.configs) ips.emplace(c.at("ip").as_string());
  const auto& scan = demo.scan;
  EXPECT_TRUE(scan.at("network").is_string());
  EXPECT_EQ(scan.at("network").as_string().find('/'), std::string::npos)
      << "a descriptive text, not a prefix";
  EXPECT_EQ(num(scan.at("checked")), 254);
  EXPECT_EQ(num(scan.at("seconds")), 2.4);
  const auto& found = scan.at("found").as_array();
  ASSERT_EQ(found.size(), 3u);
  int added = 0;
  for (const auto& f : found) {
    const auto& row = f.as_object();
    std::string address(row.at("address").as_string());
    SCOPED_TRACE(address);
    EXPECT_EQ(row.at("name"), row.at("address"));
    EXPECT_TRUE(row.at("needs_password").is_bool());
    EXPECT_TRUE(row.at("totp").is_bool());
    bool isAdded = row.at("added").as_bool();
    EXPECT_EQ(isAdded, ips.contains(address)) << "added exactly when configured";
    added += isAdded;
  }
  EXPECT_EQ(added, 2);
}

TEST(DemoSnapshot, HistoryEndsOnTheCurrentTenMinuteBoundary) {
  auto demo = readFleetDemo();
  for (const auto& id : configIds(demo)) {
    SCOPED_TRACE(id);
    auto entry = demoSnapshot(kNow, id);
    const auto& history = entry.at("history").as_array();
    ASSERT_EQ(history.size(), 144u);
    EXPECT_EQ(num(at(history.back(), "timestamp")), kBoundary);
    EXPECT_EQ(num(at(history.front(), "timestamp")), kBoundary - 85800);
    double ageInFixture =
        demo.at - num(demo.state.at(id).at("summary").at("gravity").at("last_update"));
    EXPECT_EQ(num(entry.at("summary").at("gravity").at("last_update")), kBoundary - ageInFixture);
    EXPECT_EQ(entry.at("id").as_string(), id);
  }
}

TEST(DemoSnapshot, HistoryEndsOnTheBoundaryOfTheRealClock) {
  auto before = Clock::now();
  auto entry = demoSnapshot(before, "den");
  double last = num(at(entry.at("history").as_array().back(), "timestamp"));
  double seconds = std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_EQ(static_cast<std::int64_t>(last) % 600, 0);
  EXPECT_LE(last, seconds);
  EXPECT_GT(last + 600, seconds);
}

TEST(DemoSnapshot, PolledAtFollowsTheClockToTheMillisecond) {
  auto entry = demoSnapshot(kNow, "den");
  EXPECT_EQ(num(entry.at("polled_at")), 1773500966.535);
  EXPECT_EQ(num(entry.at("polled_at")), unixSecondsMillis(kNow));
}

TEST(DemoSnapshot, TwoCallsInOnePeriodGiveTheSameTimes) {
  auto early = Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(kBoundary)));
  auto late = early + 599999ms;
  auto a = demoSnapshot(early, "office");
  auto b = demoSnapshot(late, "office");
  EXPECT_EQ(a.at("history"), b.at("history"));
  EXPECT_EQ(a.at("summary"), b.at("summary"));
  EXPECT_EQ(num(a.at("polled_at")), kBoundary);
  EXPECT_EQ(num(b.at("polled_at")), kBoundary + 599.999);
  EXPECT_EQ(demoAdmin(early, "office"), demoAdmin(late, "office"));

  auto next = demoSnapshot(early + 600s, "office");
  EXPECT_EQ(num(at(next.at("history").as_array().back(), "timestamp")), kBoundary + 600)
      << "the next period moves the history on";
}

TEST(DemoSnapshot, ChangingOneResultLeavesTheNextUnchanged) {
  auto first = demoSnapshot(kNow, "hall");
  auto pristine = first;
  first.as_object()["label"] = "changed";
  first.as_object()["history"].as_array().clear();
  first.as_object()["summary"].as_object()["queries"].as_object()["total"] = -1;
  EXPECT_EQ(demoSnapshot(kNow, "hall"), pristine);

  auto admin = demoAdmin(kNow, "hall");
  auto adminPristine = admin;
  admin.as_object()["apps"].as_array().pop_back();
  EXPECT_EQ(demoAdmin(kNow, "hall"), adminPristine);

  auto demo = readFleetDemo();
  demo.configs.clear();
  demo.scan["checked"] = 1;
  auto again = readFleetDemo();
  EXPECT_EQ(again.configs.size(), 4u);
  EXPECT_EQ(num(again.scan.at("checked")), 254);
}

TEST(DemoSnapshot, UnknownHostGivesOnlyThePollTime) {
  auto entry = demoSnapshot(kNow, "no-such-host");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.as_object().size(), 1u);
  EXPECT_EQ(num(entry.at("polled_at")), unixSecondsMillis(kNow));
  EXPECT_EQ(demoAdmin(kNow, "no-such-host"), json::value(json::object()));
}

TEST(DemoAdmin, TimesMoveToTheCurrentBoundary) {
  auto demo = readFleetDemo();
  for (const auto& id : configIds(demo)) {
    SCOPED_TRACE(id);
    auto admin = demoAdmin(kNow, id);
    EXPECT_EQ(num(admin.at("at")), kBoundary);
    EXPECT_EQ(num(admin.at("apt").at("lists_at")), kBoundary - 5 * 3600);
    for (const auto& row : admin.at("lists").as_array()) {
      EXPECT_EQ(num(row.at("date_updated")), kBoundary - 2 * 3600);
    }
    EXPECT_EQ(admin.at("apps"), demo.admin.at(id).at("apps")) << "apps hold no times";
    EXPECT_EQ(admin.at("version"), demo.admin.at(id).at("version"));
  }
}

TEST(ShiftDemoTimes, MovesOnlyNumbersUnderTimeKeys) {
  struct Case {
    const char* input;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {R"({"at":1000})", R"({"at":1100})", "a number under a time key moves"},
      {R"({"lists_at":1,"polled_at":2,"timestamp":3,"last_update":4,"date_updated":5})",
       R"({"lists_at":101,"polled_at":102,"timestamp":103,"last_update":104,"date_updated":105})",
       "every time key moves"},
      {R"({"at":"soon"})", R"({"at":"soon"})", "text under a time key stays"},
      {R"({"at":null})", R"({"at":null})", "null under a time key stays"},
      {R"({"at":{"at":5,"timestamp":6}})", R"({"at":{"at":5,"timestamp":6}})",
       "an object under a time key is not searched"},
      {R"({"timestamp":[1,{"at":2}]})", R"({"timestamp":[1,{"at":2}]})",
       "a list under a time key is not searched"},
      {R"({"history":[{"timestamp":10,"total":10}]})",
       R"({"history":[{"timestamp":110,"total":10}]})", "lists are searched"},
      {R"({"a":{"b":{"c":[[{"date_updated":7}]]}}})",
       R"({"a":{"b":{"c":[[{"date_updated":107}]]}}})", "any depth is searched"},
      {R"({"At":1,"TIMESTAMP":2,"updated_at":3})", R"({"At":1,"TIMESTAMP":2,"updated_at":3})",
       "names are matched exactly"},
      {R"([{"at":1},{"at":2}])", R"([{"at":101},{"at":102}])", "a top-level list is searched"},
      {R"(42)", R"(42)", "a bare number stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto v = parseJSON(c.input);
    ASSERT_TRUE(v.has_value());
    shiftDemoTimes(*v, 100);
    EXPECT_EQ(writeJSON(*v), writeJSON(*parseJSON(c.expected)));
  }
}

TEST(ShiftDemoTimes, ShiftsIntegerValuesAsDoubles) {
  json::value v = {{"at", 7}, {"lists_at", json::value(std::uint64_t{8})}};
  shiftDemoTimes(v, 0.5);
  EXPECT_EQ(v.at("at"), json::value(7.5));
  EXPECT_EQ(v.at("lists_at"), json::value(8.5));
  shiftDemoTimes(v, -600);
  EXPECT_EQ(v.at("at"), json::value(-592.5));
}
