/*
 * Exercises Fleet through NewFleet, State and Admin with their shared-document forms, pollOnce,
 * Run, notify, Add, Remove and Close, plus fleetClone. Demo tests read the built-in fixture; the
 * others write a hosts file with HostsFile pointing at FakePihole servers. To freeze a poll at a
 * chosen read, a test adds a hold rule to a fake, waits with eventually() until the fake has seen
 * that read, acts, then calls release(); counts of recorded requests show how far each poll got.
 * Loop runs Run on its own thread, and FleetSetupTestAccess shows whether a wake is pending.
 */
#include "fleet/fleet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/fake_pihole.h"
#include "fakes/netns.h"
#include "fakes/temp_folder.h"
#include "fleet/demo.h"
#include "fleet_setup_access.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Documents are compared as the exact text the JSON writer produces, so any change of member,
// order or number format shows.
std::string text(const json::value& v) {
  return writeJSON(v);
}

// Waits (at most 20 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 2000 rounds of 10 ms give the 20 s; the check after the loop still counts a condition that
  // turned true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Seconds since the epoch with a millisecond fraction, the unit of updated_at and polled_at.
double nowSeconds() {
  return unixSecondsMillis(std::chrono::system_clock::now());
}

// Tests that set a password pass the same one to HostsFile::write; a fake that cannot start gives
// a non-fatal failure and nullptr.
std::unique_ptr<FakePihole> startFake(std::string password = "") {
  FakePiholeOptions options;
  options.password = std::move(password);
  options.loginChecksPerSecond = 0;
  auto fake = FakePihole::start(std::move(options));
  EXPECT_TRUE(fake) << (fake ? "" : fake.error().text());
  return fake ? std::move(*fake) : nullptr;
}

FakePiholeRule delayRule(std::string path, std::chrono::milliseconds delay, int times = -1) {
  FakePiholeRule rule;
  rule.path = std::move(path);
  rule.delay = delay;
  rule.times = times;
  return rule;
}

// Holds the answers to `path` until the test calls release() on the fake
// (or the fake stops). A test that lets a held answer go on gives the fleet
// kHeldExchanges, so that no client gives up while the test acts.
constexpr FleetLimits kHeldExchanges{.piholeExchangeTimeout = std::chrono::minutes(1)};

FakePiholeRule holdRule(std::string path, int times = -1) {
  FakePiholeRule rule;
  rule.path = std::move(path);
  rule.hold = true;
  rule.times = times;
  return rule;
}

// Tests measure how far a poll has got by how often a fake has seen a given read.
std::size_t count(const FakePihole& fake, std::string_view method, std::string_view path) {
  return fake.requests(method, path).size();
}

// A hosts file in a folder of its own, removed at the end of the test.
class HostsFile {
 public:
  // Writes one record per (id, address); `password` empty means auth none.
  std::string write(const std::vector<std::pair<std::string, std::string>>& hosts,
                    const std::string& password = "") {
    json::array records;
    for (const auto& [id, address] : hosts) {
      // auth is {"none":true} for an empty password, else {"password":...}; label and kind are
      // fixed text around the id.
      json::object auth =
          password.empty() ? json::object{{"none", true}} : json::object{{"password", password}};
      records.push_back(json::object{{"id", id},
                                     {"label", "Pi-hole " + id},
                                     {"ip", address},
                                     {"kind", "Raspberry Pi"},
                                     {"auth", auth}});
    }
    // Each call rewrites the whole file and returns its path for NewFleet.
    std::ofstream(path()) << writeJSON(json::object{{"hosts", records}});
    return path();
  }
  std::string path() const { return (dir_ / "hosts.json").string(); }

 private:
  // temp_ is declared before dir_, so the folder exists when dir_ is initialized from its path.
  TempFolder temp_{"ombrel-fleet-test"};
  std::filesystem::path dir_ = temp_.path();
};

// On failure records the error text as a non-fatal failure and returns nullptr for the caller's
// ASSERT_TRUE.
std::shared_ptr<Fleet> newFleet(const std::string& path, bool demo, Clock::duration poll,
                                FleetLimits limits = {}) {
  auto fleet = NewFleet(path, demo, poll, limits);
  EXPECT_TRUE(fleet) << (fleet ? "" : fleet.error().text());
  return fleet ? *fleet : nullptr;
}

std::vector<std::string> entryIds(const json::object& state) {
  std::vector<std::string> ids;
  for (const auto& entry : state.at("hosts").as_array()) {
    ids.emplace_back(entry.at("id").as_string());
  }
  return ids;
}

// Runs the poll loop on a task of its own until the test ends it.
class Loop {
 public:
  // ctx_ and returned_ are declared before thread_, so both exist when the thread starts;
  // returned_ turns true only after Run comes back, which a test reads once stop() has cancelled
  // and joined.
  explicit Loop(Fleet& fleet) : ctx_(Context::withCancel(Context::background())) {
    thread_ = std::jthread([this, &fleet] {
      fleet.Run(ctx_);
      returned_ = true;
    });
  }
  // Stopping in the destructor too means a test ended early by an assertion leaves no thread
  // running.
  ~Loop() { stop(); }
  void stop() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }
  bool returned() const { return returned_; }

 private:
  ContextPtr ctx_;
  std::atomic<bool> returned_{false};
  std::jthread thread_;
};

}  // namespace

// A demo fleet has already polled once when NewFleet returns; an interval of 0 s shows as poll_s
// 17, and the fixture has four hosts.
TEST(FleetDemo, NewFleetHasPolledOnceWithTimesOnTheTenMinuteBoundary) {
  double before = nowSeconds();
  auto fleet = newFleet("/nonexistent/hosts.json", true, 0s);
  ASSERT_TRUE(fleet);
  json::object state = fleet->State();

  ASSERT_TRUE(state.at("updated_at").is_number());
  double updated = state.at("updated_at").to_number<double>();
  EXPECT_GE(updated, before);
  EXPECT_LE(updated, nowSeconds());
  EXPECT_EQ(state.at("demo"), json::value(true));
  EXPECT_EQ(text(state.at("poll_s")), "17");
  EXPECT_EQ(text(state.at("configured")), "4");

  std::vector<std::string> configIds;
  for (const auto& config : readFleetDemo().configs) {
    configIds.emplace_back(config.at("id").as_string());
  }
  EXPECT_EQ(entryIds(state), configIds) << "one entry per fixture host, in fixture order";

  // Each history ends at the ten-minute boundary at or below updated_at: for 1767200123.4 the
  // floor 1767200123 is 323 past a multiple of 600, giving 1767199800.
  double boundary = std::floor(updated) - std::fmod(std::floor(updated), 600);
  for (const auto& entry : state.at("hosts").as_array()) {
    const json::array& history = entry.at("history").as_array();
    EXPECT_EQ(history.back().at("timestamp").to_number<double>(), boundary);
    EXPECT_EQ(entry.at("polled_at").to_number<double>(), updated) << "polled at the poll's start";
  }
}

TEST(FleetDemo, RunPollsAgainAtOnce) {
  // A one-hour interval keeps any timed poll out of the test, so a later updated_at shows that Run
  // polls as soon as it starts.
  auto fleet = newFleet("", true, 1h);
  ASSERT_TRUE(fleet);
  double first = fleet->State().at("updated_at").to_number<double>();
  std::this_thread::sleep_for(5ms);  // so the second poll starts on a later millisecond

  Loop loop(*fleet);
  EXPECT_TRUE(
      eventually([&] { return fleet->State().at("updated_at").to_number<double>() > first; }));
  // Run must come back once cancelled instead of waiting out its hour.
  loop.stop();
  EXPECT_TRUE(loop.returned());
}

TEST(FleetDemo, AdminComesFromTheFixture) {
  auto fleet = newFleet("", true, 0s);
  ASSERT_TRUE(fleet);
  auto boundaryOf = [](double seconds) {
    return std::floor(seconds) - std::fmod(std::floor(seconds), 600);
  };
  // Both reads round down to a ten-minute boundary; every host's "at" must equal one of them and
  // be the same for all four hosts, each with 13 apps.
  double before = boundaryOf(nowSeconds());
  json::object admin = fleet->Admin();
  double after = boundaryOf(nowSeconds());
  const json::object& hosts = admin.at("hosts").as_object();
  EXPECT_EQ(hosts.size(), 4u);
  // The document is built at one moment, whose boundary lies between the two
  // read here (they differ when a boundary passed during the call).
  ASSERT_FALSE(hosts.empty());
  double at = hosts.begin()->value().at("at").to_number<double>();
  EXPECT_TRUE(at == before || at == after) << at;
  for (const auto& [id, data] : hosts) {
    EXPECT_EQ(data.at("apps").as_array().size(), 13u) << id;
    EXPECT_TRUE(data.at("version").is_object()) << id;
    EXPECT_EQ(data.at("at").to_number<double>(), at) << id << ": one boundary for every host";
  }
}

TEST(Fleet, StateBeforeTheFirstPoll) {
  HostsFile file;
  std::string path = file.write({{"kitchen", "192.168.1.2"}, {"den", "192.168.1.3"}});
  struct Case {
    Clock::duration interval;
    const char* pollS;
  } cases[] = {
      {0s, "17"},       // zero: the default
      {-5s, "17"},      // negative: the default
      {1500ms, "1.5"},  // a fraction prints as one
      {30s, "30"},
  };
  // Zero and negative intervals fall back to 17 s and 1500 ms prints as 1.5; before any poll hosts
  // is empty and updated_at null, while configured already counts the two records.
  for (const auto& c : cases) {
    auto fleet = newFleet(path, false, c.interval);
    ASSERT_TRUE(fleet);
    EXPECT_EQ(text(fleet->State()),
              std::string(R"({"configured":2,"demo":false,"hosts":[],"poll_s":)") + c.pollS +
                  R"(,"updated_at":null})");
  }
}

TEST(Fleet, PollWithoutHostsPublishesAnEmptyList) {
  HostsFile file;
  // file.path() names a file never written, which gives a fleet with no hosts instead of an error.
  auto fleet = newFleet(file.path(), false, 0s);  // no hosts file: no hosts
  ASSERT_TRUE(fleet);
  double before = nowSeconds();
  // Even with no hosts a poll publishes an empty list and stamps updated_at.
  fleet->pollOnce(Context::background());
  json::object state = fleet->State();
  EXPECT_EQ(text(state.at("hosts")), "[]");
  EXPECT_EQ(text(state.at("configured")), "0");
  ASSERT_TRUE(state.at("updated_at").is_number());
  EXPECT_GE(state.at("updated_at").to_number<double>(), before);
}

TEST(Fleet, AdminHasAMemberForEveryHostEvenWhenNeverRefreshed) {
  HostsFile file;
  auto fleet =
      newFleet(file.write({{"kitchen", "192.168.1.2"}, {"den", "192.168.1.3"}}), false, 0s);
  ASSERT_TRUE(fleet);
  // A host never refreshed still has a member, with at 0, a null version and no admin members.
  EXPECT_EQ(text(fleet->Admin()),
            R"({"hosts":{"den":{"at":0,"version":null},"kitchen":{"at":0,"version":null}}})");
}

TEST(Fleet, AdminShowsTheCachedDataVersionAndRefreshTime) {
  HostsFile file;
  auto fleet = newFleet(file.write({{"kitchen", "192.168.1.2"}}), false, 0s);
  ASSERT_TRUE(fleet);
  // The test writes the host's cached fields directly; adminAt of 1767200000123 ms is published as
  // 1767200000.123 seconds, with admin's members beside at and version.
  auto host = fleet->current().at(0);
  host->version = json::object{{"core", "v6.1"}};
  host->admin = json::object{{"apt", nullptr}, {"apps", json::array()}};
  host->adminAt = std::chrono::system_clock::time_point(1767200000123ms);
  EXPECT_EQ(text(fleet->Admin()),
            R"({"hosts":{"kitchen":{"apps":[],"apt":null,"at":1767200000.123,)"
            R"("version":{"core":"v6.1"}}}})");
}

TEST(Fleet, CopiesFromStateAndAdminAreIndependent) {
  HostsFile file;
  auto fleet = newFleet(file.write({{"kitchen", "192.168.1.2"}}), false, 0s);
  ASSERT_TRUE(fleet);
  auto host = fleet->current().at(0);
  host->admin = json::object{{"apps", json::array{json::object{{"label", "YouTube"}}}}};

  // The edits below change only these copies: the fleet's next State and Admin, and the host's own
  // admin object, come out as before.
  json::object state = fleet->State();
  state["configured"] = 99;
  state["hosts"].as_array().push_back("changed");
  json::object admin = fleet->Admin();
  admin["hosts"].as_object()["kitchen"].as_object()["apps"].as_array().clear();
  admin["hosts"].as_object()["kitchen"].as_object()["at"] = 5;

  EXPECT_EQ(text(fleet->State()),
            R"({"configured":1,"demo":false,"hosts":[],"poll_s":17,"updated_at":null})");
  EXPECT_EQ(text(fleet->Admin()),
            R"({"hosts":{"kitchen":{"apps":[{"label":"YouTube"}],"at":0,"version":null}}})");
  EXPECT_EQ(host->admin->at("apps").as_array().size(), 1u);
}

TEST(FleetClone, CopiesThroughTheJSONWriterAndReader) {
  json::object source{{"count", std::int64_t{3}},
                      {"big", std::int64_t{9007199254740993}},
                      {"bad", json::string("a\xff")},
                      {"empty", json::array()},
                      {"none", nullptr},
                      {"nested", json::object{{"list", json::array{1, "two"}}}}};
  // The copy passes through the writer and reader: integers come back as doubles, so
  // 9007199254740993, one past 2^53, becomes 9007199254740992, and the invalid byte comes back as
  // the UTF-8 replacement character.
  json::object copy = fleetClone(source);
  EXPECT_TRUE(copy.at("count").is_double());
  EXPECT_EQ(text(copy.at("count")), "3");
  EXPECT_EQ(copy.at("big").as_double(), 9007199254740992.0);
  EXPECT_EQ(copy.at("bad"), json::value("a\xef\xbf\xbd"));
  EXPECT_EQ(text(copy.at("empty")), "[]");
  EXPECT_TRUE(copy.at("none").is_null());
  // Clearing the copy's nested list leaves the source's two items, so the copy shares nothing with
  // it.
  copy["nested"].as_object()["list"].as_array().clear();
  EXPECT_EQ(source.at("nested").at("list").as_array().size(), 2u);
}

TEST(FleetPoll, EntriesComeInHostsFileOrderWhateverOrderTheyAnswerIn) {
  if (!inPrivateNetwork()) return;
  // Each Pi-hole holds the last read of its poll's admin refresh.
  constexpr std::string_view kLastRead = "/api/domains/allow/regex";
  std::vector<std::unique_ptr<FakePihole>> fakes;
  for (int i = 0; i < 3; ++i) {
    fakes.push_back(startFake());
    ASSERT_TRUE(fakes.back());
    // Every fake holds the same read, so all three polls stop there together.
    fakes.back()->addRule(holdRule(std::string(kLastRead)));
  }
  HostsFile file;
  auto fleet = newFleet(file.write({{"first", fakes[0]->address()},
                                    {"second", fakes[1]->address()},
                                    {"third", fakes[2]->address()}}),
                        false, 0s, kHeldExchanges);
  ASSERT_TRUE(fleet);
  auto hosts = fleet->current();

  // Once all three wait there, the third is let go first, then the second,
  // then the first, each once the one before has stored its admin data,
  // which ends its poll.
  std::jthread polling([&] { fleet->pollOnce(Context::background()); });
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(
        fakes, [&](const auto& fake) { return count(*fake, "GET", kLastRead) == 1; });
  }));
  // Released third, second, first; waiting for each host's cacheGeneration to rise before the next
  // release fixes the order they finish in.
  for (int i : {2, 1, 0}) {
    // Read before the release, so a rise can only come from this release.
    std::uint64_t generation = hosts[i]->cacheGeneration;
    fakes[i]->release();
    ASSERT_TRUE(eventually([&] { return hosts[i]->cacheGeneration > generation; })) << i;
  }
  polling.join();

  json::object state = fleet->State();
  // The list follows the hosts file, not the order of finishing.
  EXPECT_EQ(entryIds(state), (std::vector<std::string>{"first", "second", "third"}));
  for (const auto& entry : state.at("hosts").as_array()) {
    EXPECT_EQ(entry.at("ok"), json::value(true)) << text(entry);
  }
  EXPECT_EQ(text(state.at("configured")), "3");
}

TEST(FleetPoll, PollsAtMostSixteenAtOnceAndCancellingDropsHostsWaitingForASlot) {
  if (!inPrivateNetwork()) return;
  constexpr int kHosts = 20;
  std::vector<std::unique_ptr<FakePihole>> fakes;
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < kHosts; ++i) {
    fakes.push_back(startFake());
    ASSERT_TRUE(fakes.back());
    fakes.back()->addRule(holdRule("/api/stats/summary"));
    records.emplace_back("pihole-" + std::to_string(i), fakes.back()->address());
  }
  HostsFile file;
  // The one-hour interval means only the loop's first poll runs during the test.
  auto fleet = newFleet(file.write(records), false, 1h, kHeldExchanges);
  ASSERT_TRUE(fleet);
  auto polling = [&] {
    int n = 0;
    for (const auto& fake : fakes) n += count(*fake, "GET", "/api/stats/summary") > 0 ? 1 : 0;
    return n;
  };

  Loop loop(*fleet);
  // At least 16 reach the held read; the half-second wait then gives a 17th time to show up, which
  // must never happen.
  ASSERT_TRUE(eventually([&] { return polling() >= 16; }));
  // Every read in flight is held until the loop stops, so no slot is given
  // back meanwhile.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(polling(), 16);

  loop.stop();
  // After stop() the published list has 16 failed entries, none for the four still waiting for a
  // slot, while configured counts all 20.
  EXPECT_TRUE(loop.returned()) << "the loop returns without waiting for the interval";
  json::object state = fleet->State();
  ASSERT_EQ(state.at("hosts").as_array().size(), 16u) << "hosts without a slot are left out";
  for (const auto& entry : state.at("hosts").as_array()) {
    EXPECT_EQ(entry.at("ok"), json::value(false));
  }
  EXPECT_EQ(text(state.at("configured")), "20");
  EXPECT_FALSE(state.at("updated_at").is_null());
}

TEST(FleetPoll, WakesDuringAPollCollapseIntoOnePollRightAfterIt) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  fake->addRule(holdRule("/api/stats/summary"));
  HostsFile file;
  auto fleet = newFleet(file.write({{"kitchen", fake->address()}}), false, 1h, kHeldExchanges);
  ASSERT_TRUE(fleet);

  Loop loop(*fleet);
  ASSERT_TRUE(eventually([&] { return count(*fake, "GET", "/api/stats/summary") == 1; }));
  // Five wakes arrive while the first poll is held at its summary read.
  for (int i = 0; i < 5; ++i) fleet->notify();
  fake->release();
  ASSERT_TRUE(eventually([&] { return count(*fake, "GET", "/api/stats/summary") == 2; }));
  // The second poll is held at its first read: the loop has taken the wakes,
  // and a third poll would follow only a wake still pending.
  EXPECT_FALSE(FleetSetupTestAccess::wakePending(*fleet)) << "one poll after the wakes, no more";
  fake->release();
  // Two upstreams reads show the second poll got past its held read; the summary count staying at
  // two then shows the five wakes brought one poll.
  ASSERT_TRUE(eventually([&] { return count(*fake, "GET", "/api/stats/upstreams") == 2; }));
  loop.stop();
  EXPECT_EQ(count(*fake, "GET", "/api/stats/summary"), 2u);
}

TEST(FleetPoll, APollOutlastingItsBudgetEndsAsATimeOutAndLeavesTheOthersAlone) {
  if (!inPrivateNetwork()) return;
  auto slow = startFake();
  auto quick = startFake();
  ASSERT_TRUE(slow && quick);
  // The slow Pi-hole never answers. The budget, which each host's poll has in
  // full, is long enough for the quick one's reads however busy the machine,
  // and shorter than the client's own limit of 6 s, so that it is the budget
  // that ends the slow one's poll.
  slow->addRule(holdRule("/api/stats/summary"));
  HostsFile file;
  // Entries keep file order, so hosts[0] is the slow one and hosts[1] the quick one.
  auto fleet = newFleet(file.write({{"slow", slow->address()}, {"quick", quick->address()}}), false,
                        0s, {.pollBudget = 4s});
  ASSERT_TRUE(fleet);

  fleet->pollOnce(Context::background());
  const json::object state = fleet->State();
  const json::array& hosts = state.at("hosts").as_array();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(text(hosts[0].at("ok")), "false");
  EXPECT_EQ(text(hosts[0].at("error")), R"("Pi-hole request timed out")");
  EXPECT_EQ(text(hosts[1].at("ok")), "true") << text(hosts[1]);
}

TEST(FleetPoll, UpdatedAtIsThePollsStartNotItsEnd) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake();
  ASSERT_TRUE(fake);
  // The 1000 ms delay on the summary read stamps the entry's polled_at at least a second after the
  // poll began.
  fake->addRule(delayRule("/api/stats/summary", 1000ms));
  HostsFile file;
  auto fleet = newFleet(file.write({{"kitchen", fake->address()}}), false, 0s);
  ASSERT_TRUE(fleet);

  double before = nowSeconds();
  fleet->pollOnce(Context::background());

  json::object state = fleet->State();
  double updated = state.at("updated_at").to_number<double>();
  double polled = state.at("hosts").as_array().at(0).at("polled_at").to_number<double>();
  EXPECT_GE(updated, before);
  // A gap of a second or more shows updated_at was taken before the delay, at the poll's start.
  EXPECT_GE(polled - updated, 1.0) << "the entry was polled a second after the poll began";
}

TEST(FleetPoll, HostRemovedDuringAPollDoesNotComeBack) {
  if (!inPrivateNetwork()) return;
  auto kept = startFake();
  auto removed = startFake();
  ASSERT_TRUE(kept && removed);
  removed->addRule(holdRule("/api/stats/summary"));
  HostsFile file;
  auto fleet = newFleet(file.write({{"kept", kept->address()}, {"gone", removed->address()}}),
                        false, 0s, kHeldExchanges);
  ASSERT_TRUE(fleet);

  std::jthread polling([&] { fleet->pollOnce(Context::background()); });
  // The poll of "gone" is now held at its summary read.
  ASSERT_TRUE(eventually([&] { return count(*removed, "GET", "/api/stats/summary") == 1; }));
  // The remove waits for the host lock of the poll to log the Pi-hole out, so
  // it runs beside the held poll, which goes on once the host list has changed.
  Result<json::object> answer;
  std::jthread removing([&] {
    answer = fleet->Remove(Context::background(), json::object{{"id", "gone"}});
  });
  // Once the host list is down to one host the held read is let go; the poll then finishes without
  // an entry for "gone".
  ASSERT_TRUE(eventually([&] { return fleet->current().size() == 1; }));
  removed->release();
  polling.join();
  removing.join();
  ASSERT_TRUE(answer) << answer.error().text();

  json::object state = fleet->State();
  EXPECT_EQ(entryIds(state), std::vector<std::string>{"kept"});
  EXPECT_EQ(text(state.at("configured")), "1");
}

// After one poll each fake has one session; Close deletes each once, marks every host retired and
// leaves the published state unchanged.
TEST(FleetClose, LogsEveryPiholeOutOnceAndASecondCloseDoesNothing) {
  if (!inPrivateNetwork()) return;
  auto one = startFake("secret");
  auto two = startFake("secret");
  ASSERT_TRUE(one && two);
  HostsFile file;
  auto fleet =
      newFleet(file.write({{"one", one->address()}, {"two", two->address()}}, "secret"), false, 0s);
  ASSERT_TRUE(fleet);
  fleet->pollOnce(Context::background());
  ASSERT_EQ(one->sessions().size(), 1u);
  ASSERT_EQ(two->sessions().size(), 1u);
  std::string published = text(fleet->State());

  fleet->Close();
  EXPECT_EQ(count(*one, "DELETE", "/api/auth"), 1u);
  EXPECT_EQ(count(*two, "DELETE", "/api/auth"), 1u);
  EXPECT_TRUE(one->sessions().empty());
  EXPECT_TRUE(two->sessions().empty());
  for (const auto& host : fleet->current()) EXPECT_TRUE(host->retired);
  EXPECT_EQ(text(fleet->State()), published) << "the state document stays as it was";

  // A second Close sends no further DELETE.
  fleet->Close();
  EXPECT_EQ(count(*one, "DELETE", "/api/auth"), 1u);
  EXPECT_EQ(count(*two, "DELETE", "/api/auth"), 1u);

  std::size_t reads = one->requests().size();
  // Run after Close returns without sending the fake any request.
  fleet->Run(Context::background());  // returns at once after Close
  EXPECT_EQ(one->requests().size(), reads);
}

TEST(FleetClose, AddFinishingAfterCloseBeganDoesNotJoinAndLogsItsSessionOut) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake("secret");
  ASSERT_TRUE(fake);
  // Holds only the first summary read, the add's check of the new address.
  fake->addRule(holdRule("/api/stats/summary", 1));  // the add's check read
  HostsFile file;
  auto fleet = newFleet(file.path(), false, 0s, kHeldExchanges);
  ASSERT_TRUE(fleet);

  Result<json::object> answer;
  std::jthread adding([&] {
    answer = fleet->Add(
        Context::background(),
        json::object{{"address", fake->address()}, {"password", "secret"}, {"label", "Kitchen"}});
  });
  ASSERT_TRUE(eventually([&] { return count(*fake, "GET", "/api/stats/summary") == 1; }));
  // Close begins while the add is held, so the add finishes after Close started.
  fleet->Close();
  fake->release();
  adding.join();

  // The add is refused with API error 503 "Ombrel is closing.", no host joins, and the session it
  // opened is gone from the fake.
  ASSERT_FALSE(answer);
  const Error* refusal = answer.error().findAPI();
  ASSERT_NE(refusal, nullptr) << answer.error().text();
  EXPECT_EQ(refusal->code(), 503);
  EXPECT_EQ(refusal->text(), "Ombrel is closing.");
  EXPECT_TRUE(fleet->current().empty());
  EXPECT_EQ(text(fleet->State().at("configured")), "0");
  EXPECT_TRUE(fake->sessions().empty()) << "the new session was logged out";
}

namespace {

// `{"<member>":` + `depth - 1` nested lists + `}`: a JSON text `depth` deep.
std::string nestedAnswer(std::string_view member, std::size_t depth) {
  std::string text = "{\"" + std::string(member) + "\":";
  text.append(depth - 1, '[');
  text.append(depth - 1, ']');
  return text + "}";
}

FakePiholeRule answerRule(std::string path, std::string body) {
  FakePiholeRule rule;
  rule.path = std::move(path);
  rule.body = std::move(body);
  return rule;
}

// The published entry with this id, or nullptr when there is none.
const json::value* entryOf(const json::object& state, std::string_view id) {
  for (const auto& entry : state.at("hosts").as_array()) {
    if (entry.at("id").as_string() == id) return &entry;
  }
  return nullptr;
}

}  // namespace

TEST(FleetDocuments, APiholeAnswerAsDeepAsTheReaderReadsIsKeptWholeAndADeeperOneIsThatHostsError) {
  if (!inPrivateNetwork()) return;
  // Depths one below, at and one above kMaxJSONDepth: the first two are kept whole; the third
  // turns only the "deep" host's entry into an error, with no summary and a null version, while
  // "plain" stays ok.
  struct Case {
    std::size_t depth;
    bool kept;
  } cases[] = {{kMaxJSONDepth - 1, true}, {kMaxJSONDepth, true}, {kMaxJSONDepth + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    auto deep = startFake();
    auto plain = startFake();
    ASSERT_TRUE(deep && plain);
    std::string summary = nestedAnswer("d", c.depth);
    deep->addRule(answerRule("/api/stats/summary", summary));
    // The version answer nests its own four levels around the value kept.
    std::string value(c.depth - 4, '[');
    value.append(c.depth - 4, ']');
    // The version text is c.depth deep, four object levels (outer, version, core, local) around
    // c.depth - 4 lists, which the fleet keeps as version.core.
    deep->addRule(answerRule("/api/info/version",
                             R"({"version":{"core":{"local":{"version":)" + value + "}}}}"));
    HostsFile file;
    auto fleet =
        newFleet(file.write({{"deep", deep->address()}, {"plain", plain->address()}}), false, 0s);
    ASSERT_TRUE(fleet);
    fleet->pollOnce(Context::background());

    // StateDocument and AdminDocument give the published documents themselves; State and Admin
    // must write the same text.
    auto state = fleet->StateDocument();
    ASSERT_EQ(entryIds(*state), (std::vector<std::string>{"deep", "plain"}));
    const json::value* entry = entryOf(*state, "deep");
    const json::value* other = entryOf(*state, "plain");
    ASSERT_TRUE(entry && other);
    EXPECT_TRUE(other->at("ok").as_bool()) << "one Pi-hole's answer never touches another's entry";
    EXPECT_EQ(text(fleet->State()), text(*state)) << "the copy holds the whole document";
    auto admin = fleet->AdminDocument();
    const json::value& version = admin->at("hosts").at("deep").at("version");
    if (c.kept) {
      EXPECT_TRUE(entry->at("ok").as_bool());
      EXPECT_EQ(text(entry->at("summary")), summary);
      EXPECT_EQ(text(version.at("core")), value);
    } else {
      EXPECT_FALSE(entry->at("ok").as_bool());
      EXPECT_TRUE(entry->as_object().contains("error"));
      EXPECT_FALSE(entry->as_object().contains("summary"));
      EXPECT_TRUE(version.is_null());
    }
    EXPECT_EQ(text(fleet->Admin()), text(*admin));
  }
}

TEST(FleetDocuments, PublishedDocumentsAreSharedUntilSomethingChanges) {
  auto fleet = newFleet("/nonexistent/hosts.json", true, 0s);
  ASSERT_TRUE(fleet);
  auto state = fleet->StateDocument();
  // Two reads with nothing changed in between return the same pointer.
  EXPECT_EQ(fleet->StateDocument(), state) << "a reference, not a copy";
  auto admin = fleet->AdminDocument();
  EXPECT_EQ(fleet->AdminDocument(), admin);
  EXPECT_EQ(text(*admin), text(fleet->Admin()));
  fleet->pollOnce(Context::background());
  // A poll publishes a new state document, so the pointer held from before differs.
  EXPECT_NE(fleet->StateDocument(), state) << "each poll publishes a new document";
}
