/*
 * Tests how one Pi-hole is polled. The pure helpers fleetPollError, fleetVersionObject and
 * fleetPendingUpdates are checked against tables. snapshot is run against a FakePihole HTTP
 * server, which records every request it gets. snapshot returns a JSON entry with ok, error and
 * whatever reads succeeded before the first failure. When the admin data is older than five
 * minutes on the steady clock, it also refreshes that data (version, lists, domain lists, app
 * checks, apt) into host->admin, adminAt and adminRefreshed. Tests that need a network namespace
 * return early, and so pass silently, when inPrivateNetwork() cannot provide one. Tests age the
 * admin data by writing those pihole fields directly, then count the fake's requests to see which
 * reads a poll made.
 */
#include "fleet/poll.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_dns.h"
#include "fakes/fake_pihole.h"
#include "fakes/fake_ssh_on_path.h"
#include "fakes/netns.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// The sentence fleetPollError gives for any failure that is not an auth error, an HTTP status or a
// deadline, for example cancellation, retirement, invalid JSON or a refused connect.
constexpr const char* kCannotRead = "Cannot read this Pi-hole. Check its address and connection.";

// If the fake cannot start, this records a non-fatal failure with the error text and returns
// nullptr, so each caller still needs ASSERT_TRUE on the pointer.
std::unique_ptr<FakePihole> startFake(FakePiholeOptions options = {}) {
  auto fake = FakePihole::start(std::move(options));
  EXPECT_TRUE(fake) << (fake ? "" : fake.error().text());
  return fake ? std::move(*fake) : nullptr;
}

// Holds the answers to `path` until the test calls release() on the fake
// (or the fake stops).
FakePiholeRule holdRule(std::string path) {
  FakePiholeRule rule;
  rule.path = std::move(path);
  rule.hold = true;
  return rule;
}

// times is passed through unchanged. The failed-refresh test passes 1, so that only the first
// /api/lists answer is 500 and the next poll's refresh succeeds.
FakePiholeRule statusRule(std::string path, int status, int times = -1) {
  FakePiholeRule rule;
  rule.path = std::move(path);
  rule.status = status;
  rule.times = times;
  return rule;
}

// The fake then accepts a login only with this password. Hosts log in by putting {"password", ...}
// in their auth object.
FakePiholeOptions withPassword(std::string password) {
  FakePiholeOptions options;
  options.password = std::move(password);
  return options;
}

// Auth {"none": true} means no login request is made. ssh is unset, so the admin apt field stays
// null. id, label, kind and os_upgrade are echoed back unchanged in the snapshot entry.
hostConfig hostFor(const FakePihole& fake, json::object auth = {{"none", true}},
                   std::optional<std::string> ssh = std::nullopt) {
  hostConfig host;
  host.id = "kitchen";
  host.label = "Kitchen";
  host.ip = fake.address();
  host.kind = "Raspberry Pi 4";
  host.ssh = std::move(ssh);
  host.auth = std::move(auth);
  host.os_upgrade = true;
  host.scheme = "http";
  return host;
}

// Uses a background context, so a read is limited only by the client's own time limit.
json::object poll(pihole& host, ContextPtr ctx = Context::background()) {
  return snapshot(host, ctx);
}

std::size_t count(const FakePihole& fake, std::string_view method, std::string_view path) {
  return fake.requests(method, path).size();
}

// Expected strings are compared as exact serialised text, so key order and number form (7 versus
// "v6.1") must match exactly.
std::string text(const json::value& v) {
  return writeJSON(v);
}

// Waits (at most 10 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // Checks every 10 ms, up to 1000 times. The extra check after the loop catches a condition that
  // became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

}  // namespace

// fleetPollError looks through Error::wrap prefixes to the innermost failure. Auth errors become
// "auth: " plus their text, HTTP errors become "HTTP <status>", and every deadline becomes the
// same timeout sentence whatever its message. Anything else becomes kCannotRead.
TEST(FleetPollError, NamesTheFailureOfTheFirstFailedRead) {
  struct Case {
    Error failure;
    const char* text;
  } cases[] = {
      {piholeAuthError("login refused"), "auth: login refused"},
      {Error::wrap("poll: ", piholeAuthError("SSH host is missing")), "auth: SSH host is missing"},
      {piholeAuthError("cannot read Pi-hole password over SSH"),
       "auth: cannot read Pi-hole password over SSH"},
      {piholeHTTPError(500), "HTTP 500"},
      {Error::wrap("get: ", piholeHTTPError(401)), "HTTP 401"},
      {Error::deadline(), "Pi-hole request timed out"},
      {Error::wrap("GET http://x/api: ", Error::deadline("timed out")),
       "Pi-hole request timed out"},
      {Error(kCanceledKind, 0, "context canceled"), kCannotRead},
      {errPiholeRetired, kCannotRead},
      {Error("Pi-hole sent invalid JSON"), kCannotRead},
      {Error::fromErrno(ECONNREFUSED, "connect"), kCannotRead},
  };
  // On a mismatch the failure's full text is printed, so a wrongly classified error can be seen.
  for (const auto& c : cases) {
    EXPECT_EQ(fleetPollError(c.failure), c.text) << c.failure.text();
  }
}

// A version step counts only when it is an object with a "version" member, and that member is kept
// as it is. ftl local {"version":7} gives the number 7. web local "v6.0" (a bare string) and
// remote {"hash":"abc"} both give null. A "version" that is not an object gives all six keys null.
TEST(FleetVersionObject, TakesLocalAndRemoteVersionsAndNullsForMissingSteps) {
  auto answer = parseJSON(R"({"version":{
      "core":{"local":{"version":"v6.1"},"remote":{"version":"v6.2"}},
      "web":{"local":"v6.0","remote":{"hash":"abc"}},
      "ftl":{"local":{"version":7},"remote":null}}})")
                    .value();
  EXPECT_EQ(text(fleetVersionObject(answer.get_object())),
            R"({"core":"v6.1","core_remote":"v6.2","ftl":7,"ftl_remote":null,)"
            R"("web":null,"web_remote":null})");
  EXPECT_EQ(text(fleetVersionObject(json::object{{"version", "v6"}})),
            R"({"core":null,"core_remote":null,"ftl":null,"ftl_remote":null,)"
            R"("web":null,"web_remote":null})");
}

// The first whitespace-separated field must be a whole decimal integer that fits in 64 bits, or
// the result is null. "3x", "1.5" and a 20-digit count are all rejected. A second field is used as
// lists_at only if it is an integer as well, so "17.5" leaves lists_at null while pending stays 5.
// Fields after the second are ignored.
TEST(FleetPendingUpdates, ReadsTheCountAndTheListsTime) {
  struct Case {
    const char* output;
    const char* apt;
  } cases[] = {
      {"3\n1767200000\n", R"({"lists_at":1767200000,"pending":3})"},  // count and Unix time
      {"0\n", R"({"lists_at":null,"pending":0})"},                    // the count alone
      {"  12\t 1767200000  extra", R"({"lists_at":1767200000,"pending":12})"},
      {"5\nnot-a-time\n", R"({"lists_at":null,"pending":5})"},
      {"5\n17.5\n", R"({"lists_at":null,"pending":5})"},
      {"", "null"},                   // empty output
      {" \n\t", "null"},              // only white space
      {"three\n1767200000", "null"},  // first field not a decimal integer
      {"3x\n1767200000", "null"},
      {"1.5\n", "null"},
      {"99999999999999999999\n", "null"},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(fleetPendingUpdates(c.output)), c.apt) << c.output;
  }
}

// The first poll makes eight stats reads in a fixed order. Because no admin data exists yet, it
// then refreshes that data: the version, the lists and the four domain lists. No /api/auth request
// appears because hostFor sets auth none.
TEST(PiholeSnapshot, FirstPollReadsEverythingAndRefreshesTheAdminData) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake));

  // Unix seconds with a fractional millisecond part. polled_at must not be earlier than this
  // value.
  double before = unixSecondsMillis(std::chrono::system_clock::now());
  json::object entry = poll(*host);

  EXPECT_EQ(entry.at("ok"), json::value(true));
  EXPECT_EQ(entry.if_contains("error"), nullptr);
  EXPECT_EQ(entry.if_contains("admin_error"), nullptr);
  EXPECT_EQ(entry.at("id"), json::value("kitchen"));
  EXPECT_EQ(entry.at("label"), json::value("Kitchen"));
  EXPECT_EQ(entry.at("ip"), json::value(fake->address()));
  EXPECT_EQ(entry.at("kind"), json::value("Raspberry Pi 4"));
  EXPECT_TRUE(entry.at("ssh").is_null());
  EXPECT_EQ(entry.at("os_upgrade"), json::value(true));
  EXPECT_EQ(entry.at("blocking"), json::value("enabled"));
  EXPECT_EQ(entry.at("summary").at("clients").at("active").to_number<double>(), 14);
  EXPECT_EQ(entry.at("history").as_array().size(), 145u);
  EXPECT_EQ(entry.at("top_domains").as_array().size(), 3u);
  EXPECT_EQ(entry.at("top_blocked").as_array().at(0).at("domain"), json::value("ads.example.net"));
  EXPECT_EQ(entry.at("top_clients").as_array().size(), 3u);
  EXPECT_EQ(entry.at("upstreams").as_array().size(), 3u);
  EXPECT_EQ(entry.at("version").at("core"), json::value("v6.1"));
  EXPECT_EQ(entry.at("version").at("ftl_remote"), json::value("v6.1"));
  EXPECT_TRUE(entry.at("latency_ms").is_int64());
  EXPECT_GE(entry.at("polled_at").to_number<double>(), before);

  std::vector<std::string> targets;
  for (const auto& r : fake->requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(
      targets,
      (std::vector<std::string>{
          "GET /api/stats/summary", "GET /api/dns/blocking", "GET /api/history",
          "GET /api/stats/top_domains?count=8", "GET /api/stats/top_domains?blocked=true&count=8",
          "GET /api/stats/top_clients?count=8", "GET /api/stats/upstreams", "GET /api/info/version",
          "GET /api/lists", "GET /api/domains/deny/exact", "GET /api/domains/deny/regex",
          "GET /api/domains/allow/exact", "GET /api/domains/allow/regex"}));

  ASSERT_TRUE(host->admin);
  const json::object& admin = *host->admin;
  // Exactly four members: apt, lists, domains and apps.
  EXPECT_EQ(admin.size(), 4u);
  EXPECT_TRUE(admin.at("apt").is_null()) << "no ssh target";
  EXPECT_EQ(text(admin.at("lists")),
            R"([{"address":"https://lists.example.org/hosts.txt","date_updated":1734400000,)"
            R"("enabled":true,"invalid_domains":2,"number":148233,"status":2,"type":"block"}])");
  EXPECT_EQ(text(admin.at("domains")),
            R"({"allow/exact":["allow.example.com"],"allow/regex":["(^|\\.)example-allow\\.com$"],)"
            R"("deny/exact":["deny.example.com"],"deny/regex":["(^|\\.)example-deny\\.com$"]})");
  // Rows follow the adminApps table in order. answer and blocked are null because no DNS server
  // answers in this namespace.
  const json::array& apps = admin.at("apps").as_array();
  ASSERT_EQ(apps.size(), 13u);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(apps[i].at("label"), json::value(adminApps[i].label));
    EXPECT_EQ(apps[i].at("domain"), json::value(adminApps[i].domain));
    EXPECT_TRUE(apps[i].at("answer").is_null()) << "no DNS service answers";
    EXPECT_TRUE(apps[i].at("blocked").is_null());
  }
  EXPECT_NE(host->adminAt, std::chrono::system_clock::time_point{});
}

// The version read is part of the admin refresh, not of every poll, so its count shows whether a
// refresh happened. 240 s is well under the 300 s limit, and 301 s is just over it.
TEST(PiholeSnapshot, RefreshesAdminDataOnlyWhenMoreThanFiveMinutesOld) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake));
  poll(*host);
  ASSERT_EQ(count(*fake, "GET", "/api/info/version"), 1u);

  // The age goes on growing while the poll reads: the young case is young
  // enough that no slowness makes it old.
  host->adminRefreshed = Clock::now() - 240s;
  EXPECT_EQ(poll(*host).at("ok"), json::value(true));
  EXPECT_EQ(count(*fake, "GET", "/api/info/version"), 1u) << "four minutes old: kept";

  host->adminRefreshed = Clock::now() - 301s;
  auto wallBefore = std::chrono::system_clock::now();
  auto steadyBefore = Clock::now();
  EXPECT_EQ(poll(*host).at("ok"), json::value(true));
  EXPECT_EQ(count(*fake, "GET", "/api/info/version"), 2u) << "301 seconds old: refreshed";
  // A refresh resets both timestamps: adminAt on the wall clock and adminRefreshed on the steady
  // clock.
  EXPECT_GE(host->adminAt, wallBefore);
  EXPECT_GE(*host->adminRefreshed, steadyBefore);
}

// Only adminRefreshed decides whether data is stale. In the first case adminAt says 1 h 10 s, but
// the steady age is only 10 s, so nothing is refreshed. In the second case adminAt lies about 59
// minutes in the future, but the steady age is 301 s, so a refresh happens.
TEST(PiholeSnapshot, AdminAgeIsCountedOnTheSteadyClockWhateverTheWallClockSays) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake));
  poll(*host);
  ASSERT_EQ(count(*fake, "GET", "/api/info/version"), 1u);
  struct Case {
    const char* what;
    std::chrono::system_clock::duration wallAge;  // how old adminAt says the data is
    Clock::duration age;                          // how long ago the refresh was
    bool refreshed;
  } cases[] = {
      {"wall clock stepped forward an hour", 1h + 10s, 10s, false},
      {"wall clock stepped back an hour", -1h + 301s, 301s, true},
  };
  // The version reads expected so far, counting the first poll's refresh. The count grows only in
  // cases that should refresh.
  std::size_t reads = 1;
  for (const Case& c : cases) {
    host->adminAt = std::chrono::system_clock::now() - c.wallAge;
    host->adminRefreshed = Clock::now() - c.age;
    EXPECT_EQ(poll(*host).at("ok"), json::value(true)) << c.what;
    if (c.refreshed) ++reads;
    EXPECT_EQ(count(*fake, "GET", "/api/info/version"), reads) << c.what;
  }
}

// Reads run in order: summary, blocking, history, then top_domains. Holding the fourth read keeps
// the three before it, and none of the reads after it appear. latency_ms of at least 1000 shows
// the poll waited for the client's time limit. A failed poll skips the refresh, so host->admin
// stays empty.
TEST(PiholeSnapshot, FourthReadTimingOutKeepsTheFirstThree) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  // Never answered: the client's own time limit ends the read, and the first
  // three have each a limit of their own.
  fake->addRule(holdRule("/api/stats/top_domains?count=8"));
  auto host = newPihole(hostFor(*fake));

  json::object entry = poll(*host);

  EXPECT_EQ(entry.at("ok"), json::value(false));
  EXPECT_EQ(entry.at("error"), json::value("Pi-hole request timed out"));
  EXPECT_NE(entry.if_contains("summary"), nullptr);
  EXPECT_NE(entry.if_contains("blocking"), nullptr);
  EXPECT_NE(entry.if_contains("history"), nullptr);
  for (const char* missing :
       {"top_domains", "top_blocked", "top_clients", "upstreams", "version", "admin_error"}) {
    EXPECT_EQ(entry.if_contains(missing), nullptr) << missing;
  }
  EXPECT_TRUE(entry.at("latency_ms").is_int64());
  EXPECT_GE(entry.at("latency_ms").as_int64(), 1000);
  EXPECT_TRUE(entry.at("polled_at").is_double());
  EXPECT_FALSE(host->admin) << "a failed poll never refreshes";
}

// The 500 on the second read produces the error text. The summary read before it stays in the
// entry, and blocking is absent.
TEST(PiholeSnapshot, ErrorStatusBecomesHTTPText) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  fake->addRule(statusRule("/api/dns/blocking", 500));
  auto host = newPihole(hostFor(*fake));
  json::object entry = poll(*host);
  EXPECT_EQ(entry.at("error"), json::value("HTTP 500"));
  EXPECT_NE(entry.if_contains("summary"), nullptr);
  EXPECT_EQ(entry.if_contains("blocking"), nullptr);
}

// The wrong password makes the login fail, and the auth error is reported as "auth: login
// refused".
TEST(PiholeSnapshot, RefusedReloginBecomesAuthText) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake(withPassword("correct horse"));
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake, {{"password", "wrong"}}));
  json::object entry = poll(*host);
  EXPECT_EQ(entry.at("ok"), json::value(false));
  EXPECT_EQ(entry.at("error"), json::value("auth: login refused"));
}

// Both polls succeed with a single POST /api/auth, so the session from the first login is reused.
TEST(PiholeSnapshot, KeepsTheSessionBetweenPolls) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake(withPassword("correct horse"));
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake, {{"password", "correct horse"}}));
  EXPECT_EQ(poll(*host).at("ok"), json::value(true));
  EXPECT_EQ(poll(*host).at("ok"), json::value(true));
  EXPECT_EQ(count(*fake, "POST", "/api/auth"), 1u);
}

// The hosts file maps kitchen.lan to an address outside the private ranges. The poll refuses it
// with the generic sentence and reads no stats.
TEST(PiholeSnapshot, AddressOutsideTheLocalNetworkGetsTheGenericSentence) {
  PrivateNetwork network;
  network.hosts = "127.0.0.1 localhost\n203.0.113.7 kitchen.lan\n";
  if (!inPrivateNetwork(network)) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  hostConfig config = hostFor(*fake);
  config.ip = "kitchen.lan";
  auto host = newPihole(config);
  json::object entry = poll(*host);
  EXPECT_EQ(entry.at("ok"), json::value(false));
  EXPECT_EQ(entry.at("error"), json::value(kCannotRead));
  EXPECT_EQ(entry.if_contains("summary"), nullptr);
}

// Each case gets its own fake. A missing history, or one of the wrong type, becomes []. An
// upstreams member that is a number also becomes []. The poll still counts as ok.
TEST(PiholeSnapshot, MissingOrMistypedMembersBecomeEmptyListsAndNull) {
  if (!inPrivateNetwork()) return;
  struct Case {
    const char* history;
    const char* blocking;
  } cases[] = {
      {R"({"took":0.1})", R"({"timer":null})"},
      {R"({"history":{"timestamp":1}})", R"({"blocking":false})"},
      {R"({"history":"none"})", R"({"blocking":null})"},
  };
  for (const auto& c : cases) {
    auto fake = startFake();
    ASSERT_TRUE(fake);
    fake->setAnswer("/api/history", parseJSON(c.history).value());
    fake->setAnswer("/api/dns/blocking", parseJSON(c.blocking).value());
    fake->setAnswer("/api/stats/upstreams", json::object{{"upstreams", 3}});
    auto host = newPihole(hostFor(*fake));
    json::object entry = poll(*host);
    EXPECT_EQ(entry.at("ok"), json::value(true)) << c.history;
    EXPECT_EQ(text(entry.at("history")), "[]") << c.history;
    EXPECT_EQ(text(entry.at("upstreams")), "[]");
    // blocking is copied as given when the answer has that member (null or false here), and is
    // null when the member is missing.
    json::value expected = parseJSON(c.blocking).value().get_object().contains("blocking")
                               ? parseJSON(c.blocking).value().at("blocking")
                               : json::value(nullptr);
    EXPECT_EQ(entry.at("blocking"), expected) << c.blocking;
  }
}

TEST(PiholeSnapshot, ALoneSurrogateEscapeInAnAnswerReadsAsTheReplacementCharacter) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  FakePiholeRule raw;
  raw.path = "/api/stats/top_domains?count=8";
  raw.status = 200;
  raw.body = R"({"domains":[{"domain":"a\ud800b","count":9},{"domain":"\udc00","count":2}],)"
             R"("total_queries":11,"blocked_queries":0,"took":0.001})";
  fake->addRule(raw);
  auto host = newPihole(hostFor(*fake));
  json::object entry = poll(*host);
  EXPECT_EQ(entry.at("ok"), json::value(true));
  EXPECT_EQ(entry.if_contains("error"), nullptr);
  EXPECT_EQ(text(entry.at("top_domains")),
            "[{\"count\":9,\"domain\":\"a\xEF\xBF\xBD"
            "b\"},{\"count\":2,\"domain\":\"\xEF\xBF\xBD\"}]");
}

// The first /api/lists read of the refresh fails, yet the poll stays ok. The new version is still
// taken into both the entry and host->version. host->admin and adminAt keep their earlier values.
// The failed refresh leaves the data counting as old, so the next poll refreshes again: three
// version reads in all.
TEST(PiholeSnapshot, FailedRefreshKeepsOldAdminDataButTakesTheNewVersion) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake));
  poll(*host);
  ASSERT_TRUE(host->admin);
  json::object oldAdmin = *host->admin;
  // 400 s puts both clocks past the five-minute limit, so the next poll refreshes.
  auto oldAt = std::chrono::system_clock::now() - 400s;
  host->adminAt = oldAt;
  host->adminRefreshed = Clock::now() - 400s;

  fake->setAnswer("/api/info/version",
                  parseJSON(R"({"version":{"core":{"local":{"version":"v6.3"}}}})").value());
  fake->addRule(statusRule("/api/lists", 500, 1));
  json::object entry = poll(*host);

  EXPECT_EQ(entry.at("ok"), json::value(true));
  EXPECT_EQ(entry.at("admin_error"), json::value("Admin details are not available yet."));
  EXPECT_EQ(entry.at("version").at("core"), json::value("v6.3"));
  EXPECT_EQ(host->version->at("core"), json::value("v6.3"));
  EXPECT_EQ(*host->admin, oldAdmin);
  EXPECT_EQ(host->adminAt, oldAt);

  json::object next = poll(*host);
  EXPECT_EQ(next.if_contains("admin_error"), nullptr) << "the next successful poll retries";
  EXPECT_EQ(count(*fake, "GET", "/api/info/version"), 3u);
  EXPECT_GT(host->adminAt, oldAt);
}

// A list row that is not an object becomes a row of nulls, and only the seven named keys are kept
// ("comment" is dropped). A domain entry must be an object with a string domain, so 5, "x" and {}
// are dropped while "" is kept. A "domains" member that is not an array gives [].
TEST(PiholeSnapshot, ListRowsAndDomainListsTakeWhatTheyCan) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  fake->setAnswer("/api/lists",
                  parseJSON(R"({"lists":[7,{"address":"https://l.example/x","type":"block",)"
                            R"("enabled":false,"comment":"c"}]})")
                      .value());
  fake->setAnswer("/api/domains/deny/exact",
                  parseJSON(R"({"domains":[{"domain":5},{"domain":""},"x",{},)"
                            R"({"domain":"ads.example"},{"domain":"off.example","enabled":false},)"
                            R"({"domain":"on.example","enabled":true},)"
                            R"({"domain":"zero.example","enabled":0},)"
                            R"({"domain":"text.example","enabled":"false"},)"
                            R"({"domain":"null.example","enabled":null}]})")
                      .value());
  fake->setAnswer("/api/domains/allow/regex", json::object{{"domains", "none"}});
  auto host = newPihole(hostFor(*fake));
  poll(*host);
  ASSERT_TRUE(host->admin);
  EXPECT_EQ(text(host->admin->at("lists")),
            R"([{"address":null,"date_updated":null,"enabled":null,"invalid_domains":null,)"
            R"("number":null,"status":null,"type":null},)"
            R"({"address":"https://l.example/x","date_updated":null,"enabled":false,)"
            R"("invalid_domains":null,"number":null,"status":null,"type":"block"}])");
  // Only a rule whose `enabled` is false is switched off.
  EXPECT_EQ(text(host->admin->at("domains").at("deny/exact")),
            R"(["","ads.example","on.example","zero.example","text.example","null.example"])");
  EXPECT_EQ(text(host->admin->at("domains").at("allow/regex")), "[]");
}

// FakeSSHOnPath answers ssh with the given output and exit status. apt comes from
// fleetPendingUpdates only on exit status 0. A non-zero status, or empty output, gives null.
TEST(PiholeSnapshot, PendingUpdatesComeOverSSH) {
  if (!inPrivateNetwork()) return;
  FakeSSHOnPath ssh;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  struct Case {
    std::string out;
    int exitStatus;
    const char* apt;
  } cases[] = {
      {"3\n1767200000\n", 0, R"({"lists_at":1767200000,"pending":3})"},
      {"7\n", 0, R"({"lists_at":null,"pending":7})"},
      {"3\n1767200000\n", 1, "null"},  // the line's last command failed
      {"", 0, "null"},
  };
  for (const auto& c : cases) {
    ssh.answer(c.out, c.exitStatus);
    auto host = newPihole(hostFor(*fake, {{"none", true}}, "pi@pihole.lan"));
    EXPECT_EQ(poll(*host).at("ok"), json::value(true));
    ASSERT_TRUE(host->admin);
    EXPECT_EQ(text(host->admin->at("apt")), c.apt) << c.out << " exit " << c.exitStatus;
  }
  std::string log = ssh.log();
  // The log records the target, the one-line command (count of upgradable packages, then the time
  // stamp of the apt lists directory) and a "--" line after each call.
  EXPECT_NE(log.find("pi@pihole.lan\napt list --upgradable 2>/dev/null | grep -c upgradable; "
                     "stat -c %Y /var/lib/apt/lists\n--\n"),
            std::string::npos)
      << log;
}

TEST(PiholeSnapshot, AppChecksAskThePiholesOwnDNSServiceInTableOrder) {
  if (!inPrivateNetwork()) return;
  auto dns = FakeDNSServer::start("127.0.0.1");
  ASSERT_TRUE(dns) << dns.error().text();
  for (const auto& app : adminApps) {
    (*dns)->set(std::string(app.domain), FakeDNSAnswer::withAddresses({"198.51.100.10"}));
  }
  (*dns)->set("www.youtube.com", FakeDNSAnswer::of(FakeDNSAnswer::Kind::kNXDomain));
  (*dns)->set("x.com", FakeDNSAnswer::of(FakeDNSAnswer::Kind::kSilent));
  (*dns)->set("www.googleadservices.com", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  auto fake = startFake();
  ASSERT_TRUE(fake);
  auto host = newPihole(hostFor(*fake));

  EXPECT_EQ(poll(*host).at("ok"), json::value(true));

  // The checks as the admin document lists them, in this order.
  const std::pair<const char*, const char*> checks[] = {
      {"YouTube", "www.youtube.com"},
      {"YouTube app", "youtubei.googleapis.com"},
      {"YouTube history", "s.youtube.com"},
      {"YouTube images", "i.ytimg.com"},
      {"X", "x.com"},
      {"X API", "api.x.com"},
      {"X links", "t.co"},
      {"X images", "pbs.twimg.com"},
      {"X video", "video.twimg.com"},
      {"Instagram", "www.instagram.com"},
      {"Instagram app", "i.instagram.com"},
      {"Instagram media", "scontent.cdninstagram.com"},
      {"Google Shopping ads", "www.googleadservices.com"},
  };
  ASSERT_TRUE(host->admin);
  const json::array& apps = host->admin->at("apps").as_array();
  // The count comes from the local checks table, so adding a row to adminApps without adding it
  // here makes the test fail.
  ASSERT_EQ(apps.size(), std::size(checks));
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const std::string domain = checks[i].second;
    const char* expected = R"({"answer":"198.51.100.10","blocked":false)";
    if (domain == "www.youtube.com") expected = R"({"answer":"","blocked":true)";
    if (domain == "x.com") expected = R"({"answer":null,"blocked":null)";
    if (domain == "www.googleadservices.com") expected = R"({"answer":"0.0.0.0","blocked":true)";
    EXPECT_EQ(text(apps[i]), std::string(expected) + R"(,"domain":")" + domain + R"(","label":")" +
                                 checks[i].first + R"("})");
  }
}

// The history read is held so that the host can be retired mid-poll. The poll must then fail with
// the generic sentence and end its session with one DELETE /api/auth. It must also release
// host->mu before returning.
TEST(PiholeSnapshot, PiholeRetiredDuringItsPollIsLoggedOutBeforeTheLockIsReleased) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake(withPassword("correct horse"));
  ASSERT_TRUE(fake);
  // No client time limit ends the held read while the test acts.
  auto host = newPihole(hostFor(*fake, {{"password", "correct horse"}}), 1min);
  fake->addRule(holdRule("/api/history"));

  json::object entry;
  // entry is written by the polling thread and read only after join().
  std::jthread polling([&] { entry = poll(*host); });
  // Waits until the held history request has arrived, so the retirement happens during the poll.
  ASSERT_TRUE(eventually([&] { return count(*fake, "GET", "/api/history") > 0; }));
  host->retired = true;
  fake->release();
  polling.join();

  EXPECT_EQ(entry.at("ok"), json::value(false));
  EXPECT_EQ(entry.at("error"), json::value(kCannotRead));
  EXPECT_EQ(count(*fake, "DELETE", "/api/auth"), 1u);
  EXPECT_TRUE(fake->sessions().empty());
  // try_to_lock does not block, so owns_lock() shows the poll left host->mu unlocked.
  std::unique_lock lock(host->mu, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}
