/*
 * Exercises how a Fleet adds and removes Pi-holes through its setup view, Add, Remove and the
 * probe, and how it cleans labels. The FleetSetup fixture gives each test its own temporary folder
 * holding conf/hosts.json and opens a Fleet on that path. It then reads back the exact saved
 * bytes, any leftover temporary files and the fleet's current host ids. FakePihole instances stand
 * in for the network side, and tests that dial them return early unless inPrivateNetwork() holds.
 * Every Add or Remove result is turned into one comparable string by outcome. The checks cover
 * refusals and the order they come in, waiting for the mutation slot, file modes, and that failed
 * saves, failed checks or a Close leave the fleet and file unchanged and log the new session out.
 */
#include "fleet/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_pihole.h"
#include "fakes/netns.h"
#include "fleet/fleet.h"
#include "fleet_setup_access.h"

using namespace ombrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Expected answers in the "<status> <message>" form that outcome builds from an API error, shared
// by several tests below.
const char kWrongPassword[] =
    "401 Wrong password. You can also use an app password from Pi-hole Settings, Web interface / "
    "API.";
const char kTwoFactor[] =
    "401 This Pi-hole uses 2FA. Create an app password in Pi-hole Settings, Web interface / API, "
    "and use it here.";
const char kNoPihole[] =
    "400 No Pi-hole v6 answers at that address. Check the address and port. Ombrel needs Pi-hole "
    "v6 or newer.";
const char kDuplicate[] =
    "409 That Pi-hole is already on the dashboard. Remove it first to change its password.";
const char kAddSaveFailed[] =
    "500 Could not save the Pi-hole configuration. Check the configuration folder permissions.";
const char kRemoveSaveFailed[] =
    "500 Could not save the Pi-hole configuration. Nothing was removed.";
const char kClosing[] = "503 Ombrel is closing.";

// "<status> <message>" for an APIError, "error: <text>" for another error,
// or the answer's JSON.
std::string outcome(const Result<json::object>& result) {
  // A success becomes the serialized answer, so tests compare against exact text such as
  // {"id":"kitchen","label":"Kitchen","ok":true}.
  if (result) return writeJSON(*result);
  // An API error found inside the error gives its numeric code and text joined by a space; a 409
  // with the duplicate message yields kDuplicate.
  if (const Error* api = result.error().findAPI()) {
    return std::to_string(api->code()) + " " + api->text();
  }
  // Any other error, such as the probe's "invalid probe response", gets the "error: " prefix,
  // which ProbeDialsOnlyLocalAddresses checks with find("error") == 0.
  return "error: " + result.error().text();
}

// The state document's `configured`.
double configured(const Fleet& fleet) {
  // Reads the fleet's count of configured hosts as a number, so tests can check it against what an
  // add or remove left behind.
  return fleet.State()["configured"].to_number<double>();
}

std::string readFile(const fs::path& path) {
  // Binary mode keeps the bytes unchanged, so saved files are compared exactly, down to the final
  // newline.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json::object request(std::string_view text) {
  auto v = parseJSON(text);
  // Input that does not parse, or is not an object, is recorded as a failure that shows the text;
  // an empty object is returned so the test can go on.
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

// One record of the hosts file as saving writes it.
std::string record(std::string_view id, std::string_view label, std::string_view ip,
                   std::string_view auth, std::string_view extra = "") {
  // Builds one host with six-space field indents, fixed kind "Pi-hole", ssh null, os_upgrade true
  // and scheme "http". `auth` is the text inside the auth braces and `extra` follows scheme, for
  // example the tls_server_name line of a host added by name.
  return std::string("    {\n      \"id\": \"") + std::string(id) + "\",\n      \"label\": \"" +
         std::string(label) + "\",\n      \"ip\": \"" + std::string(ip) +
         "\",\n      \"kind\": \"Pi-hole\",\n      \"ssh\": null,\n      \"auth\": {\n        " +
         std::string(auth) + "\n      },\n      \"os_upgrade\": true,\n      \"scheme\": \"http\"" +
         std::string(extra) + "\n    }";
}

std::string hostsText(const std::vector<std::string>& records) {
  // An empty list is written as "hosts": [] on one line, which matches the file left after the
  // last host is removed.
  if (records.empty()) return "{\n  \"hosts\": []\n}\n";
  std::string out = "{\n  \"hosts\": [\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += records[i];
    // Every record but the last ends with ",\n" and the last with "\n"; two records give first,\n
    // second\n before the closing bracket.
    out += i + 1 < records.size() ? ",\n" : "\n";
  }
  return out + "  ]\n}\n";
}

// Per-test fixture: owns the temporary folder, the open fleet and the saved HOME, and offers
// helpers that return comparable strings.
class FleetSetup : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // The folder name joins the process id and the test name, so tests and parallel runs get
    // separate folders; remove_all first clears what an earlier run with the same pid left.
    dir_ = fs::temp_directory_path() /
           ("ombrel-setup-" + std::to_string(::getpid()) + "-" + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set here; the conf folder exists only after writeHosts, so tests can check
    // that refusals create no file and that saving makes the folders itself.
    path_ = dir_ / "conf" / "hosts.json";
    // Tests set or unset HOME to check tilde paths, so the starting value is kept for TearDown to
    // restore.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
  }

  void TearDown() override {
    // Closing before the pointer is dropped ends the fleet while its folder still exists.
    if (fleet_) fleet_->Close();
    fleet_.reset();
    // A read-only folder that a test mounted inside its own namespaces.
    ::umount2(path_.parent_path().c_str(), MNT_DETACH);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void writeHosts(const std::string& text) {
    fs::create_directories(path_.parent_path());
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before open() reads it.
    std::ofstream(path_, std::ios::binary) << text;
  }

  Fleet& open(bool demo = false, FleetLimits limits = {}) {
    // A failed open is recorded with its error text; fleet_ keeps the shared fleet alive for the
    // helpers and for the Close in TearDown.
    auto fleet = NewFleet(path_.string(), demo, 0s, limits);
    EXPECT_TRUE(fleet) << fleet.error().text();
    fleet_ = fleet ? *fleet : nullptr;
    return *fleet_;
  }

  std::unique_ptr<FakePihole> fake(FakePiholeOptions options = {}) {
    // Every fake gets loginChecksPerSecond 0, whatever the caller passed.
    options.loginChecksPerSecond = 0;
    auto started = FakePihole::start(std::move(options));
    EXPECT_TRUE(started) << started.error().text();
    // A fake that fails to start comes back as nullptr, which is why tests ASSERT_TRUE on it
    // before use.
    return started ? std::move(*started) : nullptr;
  }

  // The add and remove helpers act on fleet_ with a background context, so they need open() to
  // have run; the string forms parse the body with request first.
  std::string add(std::string_view body) {
    return outcome(fleet_->Add(Context::background(), request(body)));
  }
  std::string add(const json::object& body) {
    return outcome(fleet_->Add(Context::background(), body));
  }
  std::string remove(std::string_view body) {
    return outcome(fleet_->Remove(Context::background(), request(body)));
  }

  std::string hostsFile() const { return readFile(path_); }

  // Temporary files of a save left in the hosts file's folder.
  std::vector<std::string> leftovers() const {
    // Collects names starting ".hosts-" in the hosts folder; a missing folder yields an empty
    // list, since the error_code form of the iterator does not throw.
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".hosts-")) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> hostIDs() const {
    // Ids come in the order of fleet_->current(), so comparisons check order as well as
    // membership.
    std::vector<std::string> ids;
    for (const auto& host : fleet_->current()) ids.push_back(host->cfg.id);
    return ids;
  }

  fs::path dir_;
  fs::path path_;
  std::shared_ptr<Fleet> fleet_;
  std::optional<std::string> savedHome_;
};

// Builds the body in code, so a password of any length (4097 bytes in one case) needs no JSON
// text; absent password or label leaves that key out.
json::object addRequest(const std::string& address, std::optional<std::string> password = {},
                        std::optional<std::string> label = {}) {
  json::object body{{"address", address}};
  if (password) body["password"] = *password;
  if (label) body["label"] = *label;
  return body;
}

}  // namespace

// ---- Label cleaning ----

TEST(FleetCleanLabel, KeepsLettersDigitsSpaceDotAndHyphen) {
  const std::string fifty(50, 'a');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Küche Pi!  ", "Küche Pi"},
      {"!!!", ""},
      {"", ""},
      {fifty, std::string(40, 'a')},
      {"a\xff"
       "b",
       "ab"},
      {" x_y ", "xy"},
      {"Pi 4 \u2013 B\u00fcro", "Pi 4  B\u00fcro"},
      {"\u00a0Pi\u00a0", "Pi"},
      {"Pi\u00a0Hole", "PiHole"},
      {"-.Pi.-", "-.Pi.-"},
      {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},
      {"Pi\tHole", "PiHole"},
      {"\U0001F600Pi", "Pi"},
      {std::string(39, 'b') + "  c", std::string(39, 'b')},
      {std::string(39, 'b') + "!c!d", std::string(39, 'b') + "c"},
  };
  // Each mismatch prints the input it came from.
  for (const auto& c : cases) EXPECT_EQ(fleetCleanLabel(c.in), c.want) << c.in;
}

// ---- The setup view ----

TEST_F(FleetSetup, SetupViewNamesEachHostsAuthenticationMode) {
  // One host per auth mode: env wins over none for b, ssh_cli_pw is named even when false, and an
  // empty or missing auth is "none". The view lower-cases and brackets "FD00::5" and falls back to
  // the id when a host has no label.
  writeHosts(R"({"hosts":[
    {"id":"a","label":"Alpha","ip":"FD00::5","auth":{"password":"secret"}},
    {"id":"b","ip":"192.168.1.2:8080","auth":{"env":"PIHOLE_PW","none":true}},
    {"id":"c","ip":"192.168.1.3","auth":{"ssh_cli_pw":false},"ssh":"pi@192.168.1.3"},
    {"id":"d","ip":"192.168.1.4","auth":{}},
    {"id":"e","ip":"kitchen.lan","tls_server_name":"kitchen.lan","scheme":"https"}
  ]})");
  Fleet& fleet = open();
  json::object view = fleet.Setup(true, "");
  EXPECT_EQ(writeJSON(view["hosts"]),
            R"([{"address":"[fd00::5]","auth":"password","id":"a","label":"Alpha"},)"
            R"({"address":"192.168.1.2:8080","auth":"env","id":"b","label":"b"},)"
            R"({"address":"192.168.1.3","auth":"ssh_cli_pw","id":"c","label":"c"},)"
            R"({"address":"192.168.1.4","auth":"none","id":"d","label":"d"},)"
            R"({"address":"kitchen.lan","auth":"none","id":"e","label":"e"}])");
  std::string text = writeJSON(view);
  // Neither the password, the environment variable name, the ssh target nor the https scheme
  // appears anywhere in the view.
  for (const char* secret : {"secret", "PIHOLE_PW", "pi@", "https"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // can_edit follows the first argument of Setup, as the false call below shows.
  EXPECT_EQ(view["can_edit"], true);
  EXPECT_EQ(view["demo"], false);
  EXPECT_EQ(fleet.Setup(false, "")["can_edit"], false);
}

TEST_F(FleetSetup, SetupViewShowsTheHostsFileAndTheLogUnderHomeWithATilde) {
  // The hosts file moves under a nested folder with a space in its name; nothing is written, and
  // open() still succeeds without the file.
  path_ = dir_ / "Library" / "Application Support" / "ombrel" / "hosts.json";
  const std::string log =
      (dir_ / "Library" / "Application Support" / "ombrel" / "ombrel.log").string();
  Fleet& fleet = open();
  const struct {
    std::optional<std::string> home;
    std::string file;
    std::string log;
  } cases[] = {
      {dir_.string(), "~/Library/Application Support/ombrel/hosts.json",
       "~/Library/Application Support/ombrel/ombrel.log"},
      {dir_.string() + "/", "~/Library/Application Support/ombrel/hosts.json",
       "~/Library/Application Support/ombrel/ombrel.log"},
      {dir_.string() + "/Library/../Library", "~/Application Support/ombrel/hosts.json",
       "~/Application Support/ombrel/ombrel.log"},
      {dir_.string() + "/./Library//", "~/Application Support/ombrel/hosts.json",
       "~/Application Support/ombrel/ombrel.log"},
      {path_.string(), "~", log},
      {(dir_ / "Library" / "Application Support").string(), "~/ombrel/hosts.json",
       "~/ombrel/ombrel.log"},
      {dir_.string() + "x", path_.string(), log},
      {(dir_ / "other").string(), path_.string(), log},
      {"relative/home", path_.string(), log},
      {"", path_.string(), log},
      {std::nullopt, path_.string(), log},
  };
  for (const auto& c : cases) {
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The fleet is opened once before the loop, so HOME is read on each Setup call and not at
    // open.
    json::object view = fleet.Setup(true, log);
    EXPECT_EQ(view["file"], json::value(c.file)) << c.home.value_or("(unset)");
    EXPECT_EQ(view["log"], json::value(c.log)) << c.home.value_or("(unset)");
  }
}

TEST_F(FleetSetup, DemoSetupViewCannotEditAndListsTheDemoHosts) {
  ::setenv("HOME", dir_.string().c_str(), 1);
  writeHosts(R"({"hosts":[{"id":"real","ip":"192.168.1.2"}]})");
  // In demo mode the real host in the file is not listed; the view shows four demo hosts, each
  // with auth "none".
  Fleet& fleet = open(true);
  json::object view = fleet.Setup(true, (dir_ / "conf" / "ombrel.log").string());
  EXPECT_EQ(view["can_edit"], false);
  EXPECT_EQ(view["demo"], true);
  EXPECT_EQ(view["file"], "~/conf/hosts.json");
  EXPECT_EQ(view["log"], "~/conf/ombrel.log");
  const json::array& hosts = view["hosts"].as_array();
  ASSERT_EQ(hosts.size(), 4u);
  for (const auto& h : hosts) {
    EXPECT_NE(h.as_object().at("id"), "real");
    EXPECT_EQ(h.as_object().at("auth"), "none");
  }
}

// ---- Refusals before the Pi-hole is contacted ----

TEST_F(FleetSetup, DemoModeRefusesAddAndRemove) {
  // Even an unknown id gets 403, so the demo check comes before the id lookup.
  Fleet& fleet = open(true);
  EXPECT_EQ(outcome(fleet.Add(Context::background(), request(R"({"address":"127.0.0.1"})"))),
            "403 Demo mode does not save Pi-holes.");
  EXPECT_EQ(outcome(fleet.Remove(Context::background(), request(R"({"id":"x"})"))),
            "403 Demo mode does not save Pi-holes.");
}

TEST_F(FleetSetup, RefusesBadInputInTheOrderOfTheChecks) {
  // A public address among the cases: should the check ever let it through,
  // the dial goes nowhere.
  if (!inPrivateNetwork()) return;
  open();
  const std::string longPassword(4097, 'p');
  const struct {
    json::object body;
    std::string want;
  } cases[] = {
      {request("{}"), "400 Type an IP address or a host name."},
      {request(R"({"address":null})"), "400 Type an IP address or a host name."},
      {request(R"({"address":5,"password":5})"), "400 Type an IP address or a host name."},
      {request(R"({"address":"http://admin:pw@127.0.0.1/"})"),
       "400 Type the Pi-hole address without a user name or password."},
      {request(R"({"address":"kitchen.lan:0","password":false,"label":1})"),
       "400 Type a valid Pi-hole IP address or host name, with an optional port."},
      {request(R"({"address":"8.8.8.8","password":false})"),
       "400 Cannot find a Pi-hole address on your local network. Check the name or use its "
       "private IP address."},
      {request(R"({"address":"127.0.0.1:1","password":5,"label":5})"),
       "400 Enter a valid password."},
      {request(R"({"address":"127.0.0.1:1","password":["pw"]})"), "400 Enter a valid password."},
      {addRequest("127.0.0.1:1", longPassword), "400 Enter a valid password."},
      {request(R"({"address":"127.0.0.1:1","password":null,"label":5})"),
       "400 Enter a valid label."},
      {request(R"({"address":"127.0.0.1:1","label":{"a":1}})"), "400 Enter a valid label."},
  };
  for (const auto& c : cases) EXPECT_EQ(add(c.body), c.want) << writeJSON(c.body);
  // None of the refusals creates the hosts file.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(FleetSetup, FullDashboardRefusesAValidAddressBeforeTheDuplicateTest) {
  // Private addresses of the machine's own network: should the limit ever let
  // one through, the probe goes nowhere.
  if (!inPrivateNetwork()) return;
  std::string text = R"({"hosts":[)";
  for (int i = 0; i < 128; ++i) {
    if (i) text += ",";
    text +=
        R"({"id":"h)" + std::to_string(i) + R"(","ip":"10.0.0.)" + std::to_string(i + 1) + R"("})";
  }
  writeHosts(text + "]}");
  open();
  EXPECT_EQ(add(R"({"address":"10.0.0.1"})"),
            "400 This dashboard has reached its limit of 128 Pi-holes.");
  EXPECT_EQ(add(R"({"address":"10.0.0.200","password":"pw"})"),
            "400 This dashboard has reached its limit of 128 Pi-holes.");
  EXPECT_EQ(add(R"({"address":"kitchen.lan:0"})"),
            "400 Type a valid Pi-hole IP address or host name, with an optional port.");
}

TEST_F(FleetSetup, RefusesAnAddressAlreadyStoredByteForByte) {
  writeHosts(R"({"hosts":[{"id":"a","ip":"127.0.0.1:8080"},{"id":"b","ip":"FD00::5"}]})");
  open();
  // Each typed form, after trimming, dropping the scheme and path, mapping ::ffff: addresses to
  // IPv4, removing brackets and lower-casing, comes out as the text of a stored entry. Stored
  // entries are normalised on load, so FD00::5 is held as [fd00::5].
  for (const char* typed : {"127.0.0.1:8080", "  127.0.0.1:8080\t", "http://127.0.0.1:8080/admin/",
                            "[::ffff:127.0.0.1]:8080", "[127.0.0.1]:8080", "fd00::5", "[FD00::5]",
                            "https://[fd00::5]/"}) {
    EXPECT_EQ(add(addRequest(typed)), kDuplicate) << typed;
  }
}

// ---- Waiting for the mutation slot ----

TEST_F(FleetSetup, ContextEndingWhileWaitingGivesTheContextsOwnError) {
  Fleet& fleet = open();
  // The held slot makes lockMutation wait; the cancel after 50ms ends the wait with the context's
  // own cancellation, not an API error. The slot is released at the end.
  ASSERT_TRUE(FleetSetupTestAccess::holdMutation(fleet));
  auto ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  Status locked = FleetSetupTestAccess::lockMutation(fleet, ctx);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().findAPI(), nullptr);
  EXPECT_TRUE(locked.error().is(kCanceledKind)) << locked.error().text();
  FleetSetupTestAccess::releaseMutation(fleet);
}

TEST_F(FleetSetup, ClosingWhileWaitingAnswers503) {
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  Fleet& fleet = open();
  ASSERT_TRUE(FleetSetupTestAccess::holdMutation(fleet));
  std::string added, removed;
  {
    // Both calls wait on the held slot; Close after 50ms ends both waits, and leaving the block
    // joins the jthreads before the answers are checked.
    std::jthread adder([&] { added = add(R"({"address":"127.0.0.1:1"})"); });
    std::jthread remover([&] { removed = remove(R"({"id":"a"})"); });
    std::this_thread::sleep_for(50ms);
    fleet.Close();
  }
  EXPECT_EQ(added, kClosing);
  EXPECT_EQ(removed, kClosing);
  // After Close, a new Remove answers 503 at once, and host a is still there.
  EXPECT_EQ(outcome(fleet.Remove(Context::background(), request(R"({"id":"a"})"))), kClosing);
  EXPECT_EQ(hostIDs(), std::vector<std::string>{"a"});
  FleetSetupTestAccess::releaseMutation(fleet);
}

TEST_F(FleetSetup, ASlotStillTakenAfterTheMutationWaitAnswers429) {
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  // With a 100ms mutation wait, a held slot gives 429 instead of waiting on; after release the
  // same remove goes through.
  Fleet& fleet = open(false, {.mutationWait = 100ms});
  ASSERT_TRUE(FleetSetupTestAccess::holdMutation(fleet));
  EXPECT_EQ(remove(R"({"id":"a"})"), "429 Another Pi-hole is being changed. Try again.");
  EXPECT_EQ(add(R"({"address":"127.0.0.1:1"})"),
            "429 Another Pi-hole is being changed. Try again.");
  FleetSetupTestAccess::releaseMutation(fleet);
  EXPECT_EQ(remove(R"({"id":"a"})"), R"({"ok":true})");
}

// ---- Removing ----

TEST_F(FleetSetup, RemoveRefusesAMissingIdAndAnUnknownOne) {
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  // The file is read before open so the test can show that no refusal rewrites it.
  const std::string before = readFile(path_);
  open();
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"{}", "400 Choose a Pi-hole to remove."},
      {R"({"id":null})", "400 Choose a Pi-hole to remove."},
      {R"({"id":5})", "400 Choose a Pi-hole to remove."},
      {R"({"id":["a"]})", "400 Choose a Pi-hole to remove."},
      {R"({"id":""})", "404 No Pi-hole with that id."},
      {R"({"id":"A"})", "404 No Pi-hole with that id."},
      {R"({"id":" a"})", "404 No Pi-hole with that id."},
  };
  for (const auto& c : cases) EXPECT_EQ(remove(c.body), c.want) << c.body;
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(hostIDs(), std::vector<std::string>{"a"});
}

TEST_F(FleetSetup, RemoveRewritesTheHostsFileWithTheOthersAsHeld) {
  writeHosts(R"({"HOSTS":[
    {"id":"a","ip":"FD00::5","extra":1,"auth":{"password":"<p&w>"}},
    {"id":"b","label":"Bee","ip":"192.168.1.2"},
    {"id":"c","ip":"kitchen.lan:0080","kind":"Pi 5","ssh":"pi@kitchen.lan","os_upgrade":false,
     "auth":{"ssh_cli_pw":true,"none":false},"scheme":"https","tls_server_name":"kitchen.lan"}
  ],"other":true})");
  Fleet& fleet = open();
  EXPECT_EQ(remove(R"({"id":"b"})"), R"({"ok":true})");
  EXPECT_EQ(hostsFile(),
            "{\n  \"hosts\": [\n"
            "    {\n      \"id\": \"a\",\n      \"label\": \"a\",\n      \"ip\": \"[fd00::5]\",\n"
            "      \"kind\": \"Pi-hole\",\n      \"ssh\": null,\n      \"auth\": {\n"
            "        \"password\": \"\\u003cp\\u0026w\\u003e\"\n      },\n"
            "      \"os_upgrade\": true,\n      \"scheme\": \"http\"\n    },\n"
            "    {\n      \"id\": \"c\",\n      \"label\": \"c\",\n"
            "      \"ip\": \"kitchen.lan:0080\",\n      \"kind\": \"Pi 5\",\n"
            "      \"ssh\": \"pi@kitchen.lan\",\n      \"auth\": {\n"
            "        \"none\": false,\n        \"ssh_cli_pw\": true\n      },\n"
            "      \"os_upgrade\": false,\n      \"scheme\": \"https\",\n"
            "      \"tls_server_name\": \"kitchen.lan\"\n    }\n  ]\n}\n");
  struct stat st {};
  // The saved file has mode 0600, and no ".hosts-" temporary file is left next to it.
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(hostIDs(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(configured(fleet), 2);
}

TEST_F(FleetSetup, RemovingTheLastHostLeavesAnEmptyList) {
  writeHosts(R"({"hosts":[{"id":"only","ip":"192.168.1.2"}]})");
  Fleet& fleet = open();
  // Keeps a pointer to the host so the test can see it marked retired after it leaves the fleet.
  auto removed = fleet.current().front();
  EXPECT_EQ(remove(R"({"id":"only"})"), R"({"ok":true})");
  EXPECT_EQ(hostsFile(), "{\n  \"hosts\": []\n}\n");
  json::object state = fleet.State();
  EXPECT_EQ(state["configured"].to_number<double>(), 0);
  // State, current() and the setup view all drop the host at once, with configured at 0.
  EXPECT_EQ(state["hosts"], json::array());
  EXPECT_TRUE(fleet.current().empty());
  EXPECT_TRUE(removed->retired);
  EXPECT_EQ(fleet.Setup(true, "")["hosts"], json::array());
}

TEST_F(FleetSetup, RemoveCreatesMissingFoldersWithMode0700) {
  // A two-level folder that is deleted after open; the save recreates both levels with mode 0700.
  path_ = dir_ / "a" / "b" / "hosts.json";
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  open();
  fs::remove_all(dir_ / "a");
  EXPECT_EQ(remove(R"({"id":"a"})"), R"({"ok":true})");
  EXPECT_EQ(hostsFile(), "{\n  \"hosts\": []\n}\n");
  for (const fs::path& folder : {dir_ / "a", dir_ / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(FleetSetup, FailedRenameLeavesNoTemporaryFileAndRemovesNothing) {
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  Fleet& fleet = open();
  // A non-empty folder where the hosts file was: the rename over it fails.
  fs::remove(path_);
  fs::create_directories(path_ / "inside");
  // The save fails, the temporary file is gone, and host a stays in the fleet, not retired, with
  // configured still 1.
  EXPECT_EQ(remove(R"({"id":"a"})"), kRemoveSaveFailed);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(hostIDs(), std::vector<std::string>{"a"});
  EXPECT_FALSE(fleet.current().front()->retired);
  EXPECT_EQ(configured(fleet), 1);
}

TEST_F(FleetSetup, FailedSaveInAReadOnlyFolderChangesNothing) {
  // inPrivateNetwork also gives the namespaces in which the mount below is made.
  if (!inPrivateNetwork()) return;
  fs::create_directories(path_.parent_path());
  // The tmpfs lets the folder be remounted read-only after the file is written and the fleet
  // opened, so only the saves see it read-only.
  ASSERT_EQ(::mount("tmpfs", path_.parent_path().c_str(), "tmpfs", 0, "mode=0700"), 0);
  writeHosts(R"({"hosts":[{"id":"a","ip":"192.168.1.2"}]})");
  const std::string before = hostsFile();
  Fleet& fleet = open();
  ASSERT_EQ(::mount(nullptr, path_.parent_path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
            0);

  auto pihole = fake({.password = "pw"});
  ASSERT_TRUE(pihole);
  // Login succeeds and the save fails; the new session is logged out with exactly one DELETE
  // /api/auth and none stays open.
  EXPECT_EQ(add(addRequest(pihole->address(), "pw")), kAddSaveFailed);
  EXPECT_TRUE(pihole->sessions().empty());
  EXPECT_EQ(pihole->requests("DELETE", "/api/auth").size(), 1u);
  EXPECT_EQ(remove(R"({"id":"a"})"), kRemoveSaveFailed);

  // Neither failed save changed the file's bytes, left a temporary file or touched the fleet.
  EXPECT_EQ(hostsFile(), before);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(hostIDs(), std::vector<std::string>{"a"});
  EXPECT_EQ(configured(fleet), 1);
  EXPECT_FALSE(fleet.current().front()->retired);
}

TEST_F(FleetSetup, RemoveDropsTheHostEntryAtOnceAndLogsTheSessionOut) {
  if (!inPrivateNetwork()) return;
  // office and garage come from the file and kitchen is added; after pollOnce, State lists them in
  // file order followed by the added host.
  auto kitchen = fake({.password = "pw"});
  auto office = fake();
  auto garage = fake();
  ASSERT_TRUE(kitchen && office && garage);
  writeHosts(R"({"hosts":[{"id":"office","ip":")" + office->address() +
             R"("},{"id":"garage","ip":")" + garage->address() + R"("}]})");
  Fleet& fleet = open();
  EXPECT_EQ(add(addRequest(kitchen->address(), "pw", "Kitchen")),
            R"({"id":"kitchen","label":"Kitchen","ok":true})");
  fleet.pollOnce(Context::background());
  auto entryIDs = [&] {
    std::vector<std::string> ids;
    json::object state = fleet.State();
    for (const auto& e : state["hosts"].as_array()) {
      ids.emplace_back(e.as_object().at("id").as_string());
    }
    return ids;
  };
  ASSERT_EQ(entryIDs(), (std::vector<std::string>{"office", "garage", "kitchen"}));
  // The last current host is kitchen, which already holds one session from the add.
  auto removed = fleet.current().back();
  ASSERT_EQ(kitchen->sessions().size(), 1u);

  // Without another poll the entry leaves State at once, the host is retired and its session is
  // logged out.
  EXPECT_EQ(remove(R"({"id":"kitchen"})"), R"({"ok":true})");
  EXPECT_EQ(entryIDs(), (std::vector<std::string>{"office", "garage"}));
  EXPECT_EQ(configured(fleet), 2);
  EXPECT_TRUE(removed->retired);
  EXPECT_TRUE(kitchen->sessions().empty());

  EXPECT_EQ(remove(R"({"id":"office"})"), R"({"ok":true})");
  EXPECT_EQ(entryIDs(), std::vector<std::string>{"garage"});
  // garage had no auth in the file, so it is saved with "none": true.
  EXPECT_EQ(hostsFile(),
            hostsText({record("garage", "garage", garage->address(), "\"none\": true")}));
}

// ---- Adding against a fake Pi-hole ----

TEST_F(FleetSetup, AddsAPiholeWithItsPasswordAndKeepsItsSession) {
  if (!inPrivateNetwork()) return;
  // A password with <, & and > checks its escaping in the saved file. "  Küche Pi!  " cleans to
  // the label "Küche Pi", whose id lower-cases it and turns the two-byte ü and the space into
  // hyphens: "k-che-pi".
  auto pihole = fake({.password = "a<b&c>"});
  ASSERT_TRUE(pihole);
  Fleet& fleet = open();
  EXPECT_EQ(add(addRequest(pihole->address(), "a<b&c>", "  Küche Pi!  ")),
            R"({"id":"k-che-pi","label":"Küche Pi","ok":true})");
  EXPECT_EQ(hostsFile(), hostsText({record("k-che-pi", "Küche Pi", pihole->address(),
                                           "\"password\": \"a\\u003cb\\u0026c\\u003e\"")}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(leftovers().empty());

  // configured counts the new host at once, but State lists no host entry before a poll; the host
  // keeps the session of the add's login, so sid is set, one session is open and nothing is logged
  // out.
  json::object state = fleet.State();
  EXPECT_EQ(state["configured"].to_number<double>(), 1);
  EXPECT_EQ(state["hosts"], json::array());
  ASSERT_EQ(fleet.current().size(), 1u);
  EXPECT_FALSE(fleet.current().front()->sid.empty());
  EXPECT_EQ(pihole->sessions().size(), 1u);
  EXPECT_TRUE(pihole->requests("DELETE", "/api/auth").empty());

  // Exactly one probe GET /api/auth, sent with no session header and no content type, and one
  // summary read after login.
  auto probes = pihole->requests("GET", "/api/auth");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_FALSE(probes[0].header("X-FTL-SID"));
  EXPECT_FALSE(probes[0].header("Content-Type"));
  EXPECT_EQ(pihole->requests("GET", "/api/stats/summary").size(), 1u);
  EXPECT_EQ(writeJSON(fleet.Setup(true, "")["hosts"]),
            R"([{"address":")" + pihole->address() +
                R"(","auth":"password","id":"k-che-pi","label":"Küche Pi"}])");
}

TEST_F(FleetSetup, APiholeWithoutPasswordIsStoredAsNoneAndStillLoggedInto) {
  // A Pi-hole without a password is stored as "none" even when one was typed, and the login posts
  // an empty password.
  if (!inPrivateNetwork()) return;
  auto pihole = fake();
  ASSERT_TRUE(pihole);
  open();
  EXPECT_EQ(add(addRequest(pihole->address(), "typed anyway", "Den")),
            R"({"id":"den","label":"Den","ok":true})");
  EXPECT_EQ(hostsFile(), hostsText({record("den", "Den", pihole->address(), "\"none\": true")}));
  auto logins = pihole->requests("POST", "/api/auth");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"password":""})");
}

// Ids lower-case the label, and clashes get -1 and -2. A 50-character label is cut to 40 for both
// label and id. "--- Wohnzimmer / Süd ---" loses its slash, keeps the hyphens in its label, and
// its id turns each run of other characters into one hyphen with none at the ends. A label left
// empty, or none at all, falls back to the address.
TEST_F(FleetSetup, DefaultLabelsAndIdsWithClashes) {
  if (!inPrivateNetwork()) return;
  std::vector<std::unique_ptr<FakePihole>> piholes;
  for (int i = 0; i < 7; ++i) {
    piholes.push_back(fake());
    ASSERT_TRUE(piholes.back());
  }
  open();
  // 127.0.0.1:<port> gives the id 127-0-0-1-<port>.
  auto addressID = [](std::string address) {
    std::replace(address.begin(), address.end(), '.', '-');
    std::replace(address.begin(), address.end(), ':', '-');
    return address;
  };
  EXPECT_EQ(add(addRequest(piholes[0]->address(), {}, "Kitchen")),
            R"({"id":"kitchen","label":"Kitchen","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[1]->address(), {}, "kitchen")),
            R"({"id":"kitchen-1","label":"kitchen","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[2]->address(), {}, "KITCHEN!")),
            R"({"id":"kitchen-2","label":"KITCHEN","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[3]->address(), {}, std::string(50, 'z'))),
            R"({"id":")" + std::string(40, 'z') + R"(","label":")" + std::string(40, 'z') +
                R"(","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[4]->address(), {}, "--- Wohnzimmer / Süd ---")),
            R"({"id":"wohnzimmer-s-d","label":"--- Wohnzimmer  Süd ---","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[5]->address(), {}, "¡¿!")),
            R"({"id":")" + addressID(piholes[5]->address()) + R"(","label":")" +
                piholes[5]->address() + R"(","ok":true})");
  EXPECT_EQ(add(addRequest(piholes[6]->address())),
            R"({"id":")" + addressID(piholes[6]->address()) + R"(","label":")" +
                piholes[6]->address() + R"(","ok":true})");
}

TEST_F(FleetSetup, LabelsFromHostNamesAndAddresses) {
  if (!inPrivateNetwork({.hosts = "127.0.0.1 localhost\n127.0.0.1 kitchen.lan\n"
                                  "127.0.0.1 kitchen.home\n",
                         .loopbackAddresses = {"192.168.1.20/32", "fd00::20/128"}})) {
    return;
  }
  auto byName = fake();
  auto secondByName = fake();
  auto v4 = fake({.address = "192.168.1.20", .port = 8080});
  auto v6 = fake({.address = "fd00::20", .port = 80});
  ASSERT_TRUE(byName && secondByName && v4 && v6);
  open();
  const std::string port = std::to_string(byName->port());
  // A host name gives its first part as the label; the saved ip is the resolved address with the
  // port, and tls_server_name keeps the name. The second name has the same label, so it gets
  // kitchen-1, and its scheme and path are dropped.
  EXPECT_EQ(add(addRequest("kitchen.lan:" + port)),
            R"({"id":"kitchen","label":"kitchen","ok":true})");
  EXPECT_EQ(add(addRequest("http://kitchen.home:" + std::to_string(secondByName->port()) + "/x")),
            R"({"id":"kitchen-1","label":"kitchen","ok":true})");
  // The same name and port again is refused as a duplicate.
  EXPECT_EQ(add(addRequest("kitchen.lan:" + port)), kDuplicate);
  // An IPv4 label keeps its port, and "FD00::20" is labelled "[fd00::20]" with id "fd00-20", its
  // two colons turned into one hyphen.
  EXPECT_EQ(add(addRequest("192.168.1.20:8080")),
            R"({"id":"192-168-1-20-8080","label":"192.168.1.20:8080","ok":true})");
  EXPECT_EQ(add(addRequest("FD00::20")), R"({"id":"fd00-20","label":"[fd00::20]","ok":true})");
  EXPECT_EQ(
      hostsFile(),
      hostsText(
          {record("kitchen", "kitchen", "127.0.0.1:" + port, "\"none\": true",
                  ",\n      \"tls_server_name\": \"kitchen.lan\""),
           record("kitchen-1", "kitchen", "127.0.0.1:" + std::to_string(secondByName->port()),
                  "\"none\": true", ",\n      \"tls_server_name\": \"kitchen.home\""),
           record("192-168-1-20-8080", "192.168.1.20:8080", "192.168.1.20:8080", "\"none\": true"),
           record("fd00-20", "[fd00::20]", "[fd00::20]", "\"none\": true")}));
}

TEST_F(FleetSetup, SameAddressWithAnotherPortTextIsAnotherPihole) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake();
  ASSERT_TRUE(pihole);
  const std::string port = std::to_string(pihole->port());
  writeHosts(R"({"hosts":[{"id":"a","ip":"127.0.0.1:)" + port + R"("}]})");
  open();
  EXPECT_EQ(add(addRequest("127.0.0.1:" + port)), kDuplicate);
  EXPECT_EQ(add(addRequest("127.0.0.1:0" + port, {}, "Zero")),
            R"({"id":"zero","label":"Zero","ok":true})");
  EXPECT_EQ(hostIDs(), (std::vector<std::string>{"a", "zero"}));
  EXPECT_EQ(fleet_->current().back()->cfg.ip, "127.0.0.1:0" + port);
}

TEST_F(FleetSetup, PasswordProblemsAnswer401) {
  if (!inPrivateNetwork()) return;
  // A missing or empty password gets "needs its password"; a wrong one, or the right one with a
  // leading space, gets the wrong-password answer, so passwords are not trimmed. On a 2FA Pi-hole
  // even the right normal password gets kTwoFactor, and only the app password works. None of these
  // refusals creates the file or leaves a session open.
  auto plain = fake({.password = "right"});
  auto twoFactor = fake({.password = "right", .appPassword = "app", .totp = true});
  ASSERT_TRUE(plain && twoFactor);
  open();
  EXPECT_EQ(add(addRequest(plain->address())), "401 This Pi-hole needs its password.");
  EXPECT_EQ(add(addRequest(plain->address(), "")), "401 This Pi-hole needs its password.");
  EXPECT_EQ(add(addRequest(plain->address(), "wrong")), kWrongPassword);
  EXPECT_EQ(add(addRequest(plain->address(), " right")), kWrongPassword);
  EXPECT_EQ(add(addRequest(twoFactor->address(), "right")), kTwoFactor);
  EXPECT_EQ(add(addRequest(twoFactor->address(), "wrong")), kTwoFactor);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(add(addRequest(twoFactor->address(), "app", "Office")),
            R"({"id":"office","label":"Office","ok":true})");
  EXPECT_TRUE(plain->sessions().empty());
}

TEST_F(FleetSetup, PasswordOf4096BytesIsAccepted) {
  if (!inPrivateNetwork()) return;
  // 4096 bytes is the longest password accepted; one byte more is refused as invalid.
  const std::string password(4096, 'p');
  auto pihole = fake({.password = password});
  ASSERT_TRUE(pihole);
  open();
  EXPECT_EQ(add(addRequest(pihole->address(), password + "p")), "400 Enter a valid password.");
  EXPECT_EQ(add(addRequest(pihole->address(), password, "Big")),
            R"({"id":"big","label":"Big","ok":true})");
}

TEST_F(FleetSetup, AnythingButAPiholeV6ProbeAnswerIsNoPihole) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake();
  ASSERT_TRUE(pihole);
  open();
  // Port 1 has no listener, which also answers as no Pi-hole.
  EXPECT_EQ(add(addRequest("127.0.0.1:1")), kNoPihole);
  const struct {
    int status;
    std::optional<std::string> body;
    const char* location;
  } cases[] = {
      {404, std::nullopt, ""},
      {403, std::nullopt, ""},
      {302, std::nullopt, "/admin/"},
      {500, std::string(R"({"session":{"valid":true}})"), ""},
      {200, fakeJSONBodyOfSize(4097), ""},
      {200, std::string(R"({"took":0.1})"), ""},
      {200, std::string(R"({"session":true})"), ""},
      {200, std::string("null"), ""},
      {200, std::string("[]"), ""},
      {200, std::string(""), ""},
      {200, std::string(R"({"session":{"valid":true}} x)"), ""},
      {401, std::string("<html></html>"), ""},
  };
  // Each rule answers one probe: any status other than 200 or 401, a redirect, a body over 4096
  // bytes, a body that is not a JSON object with an object session, trailing text, or HTML. No
  // login is tried after a failed probe, and the redirect is not followed.
  for (const auto& c : cases) {
    pihole->addRule({.method = "GET",
                     .path = "/api/auth",
                     .status = c.status,
                     .location = c.location,
                     .body = c.body,
                     .times = 1});
    EXPECT_EQ(add(addRequest(pihole->address())), kNoPihole)
        << c.status << " " << c.body.value_or("(own body)");
  }
  EXPECT_TRUE(pihole->requests("POST", "/api/auth").empty());
  EXPECT_TRUE(pihole->requests("GET", "/admin/").empty());
}

TEST_F(FleetSetup, CheckReadFailureAnswers502AndLogsOut) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake({.password = "pw"});
  ASSERT_TRUE(pihole);
  open();
  // The summary read after a successful login fails with 500; the add answers 502, logs the
  // session out with one DELETE, and saves and adds nothing.
  pihole->addRule({.method = "GET", .path = "/api/stats/summary", .status = 500});
  EXPECT_EQ(add(addRequest(pihole->address(), "pw")),
            "502 Could not read the Pi-hole API after login.");
  EXPECT_TRUE(pihole->sessions().empty());
  EXPECT_EQ(pihole->requests("DELETE", "/api/auth").size(), 1u);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fleet_->current().empty());
}

TEST_F(FleetSetup, SaveIntoAFolderThatCannotBeMadeFailsAndLogsOut) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake({.password = "pw"});
  ASSERT_TRUE(pihole);
  Fleet& fleet = open();
  // A plain file where the conf folder should be makes folder creation fail; the add logs out and
  // the file is left as it was.
  std::ofstream(dir_ / "conf") << "a file where the folder should be";
  EXPECT_EQ(add(addRequest(pihole->address(), "pw")), kAddSaveFailed);
  EXPECT_TRUE(pihole->sessions().empty());
  EXPECT_TRUE(fleet.current().empty());
  EXPECT_EQ(configured(fleet), 0);
  EXPECT_EQ(readFile(dir_ / "conf"), "a file where the folder should be");
}

TEST_F(FleetSetup, LoginThatTimesOutAnswersLikeAWrongPassword) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake({.password = "pw"});
  ASSERT_TRUE(pihole);
  open();
  // Never answered: the client's own time limit ends the login.
  pihole->addRule({.method = "POST", .path = "/api/auth", .hold = true, .times = 1});
  // A login with no reply gets the same answer as a wrong password, and nothing is added.
  EXPECT_EQ(add(addRequest(pihole->address(), "pw")), kWrongPassword);
  EXPECT_TRUE(fleet_->current().empty());
}

TEST_F(FleetSetup, AnAddThatEndsAfterCloseBeganDoesNotJoinAndLogsOut) {
  if (!inPrivateNetwork()) return;
  auto pihole = fake({.password = "pw"});
  ASSERT_TRUE(pihole);
  // No client time limit ends the held read while the test acts.
  Fleet& fleet = open(false, {.piholeExchangeTimeout = 1min});
  // Every summary read is held until release, so the add stops at its check read.
  pihole->addRule({.method = "GET", .path = "/api/stats/summary", .hold = true});
  std::string added;
  bool checking = false;
  {
    std::jthread adder([&] { added = add(addRequest(pihole->address(), "pw")); });
    // Polls up to 2000 times, 10ms apart, until the fake has seen the check read.
    for (int i = 0; i < 2000 && !checking; ++i) {
      checking = !pihole->requests("GET", "/api/stats/summary").empty();
      if (!checking) std::this_thread::sleep_for(10ms);
    }
    // Close begins while the check read is held, and release then lets the read finish, so the add
    // ends after Close began; it answers 503, does not join, saves nothing and logs its session
    // out.
    fleet.Close();
    pihole->release();
  }
  ASSERT_TRUE(checking) << "the add reached its check read";
  EXPECT_EQ(added, kClosing);
  EXPECT_TRUE(fleet.current().empty());
  EXPECT_EQ(configured(fleet), 0);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(pihole->sessions().empty());
}

// ---- The probe ----

TEST_F(FleetSetup, ProbeReadsTheSessionOfAnAnonymousCaller) {
  if (!inPrivateNetwork()) return;
  auto anonymous = fake();
  auto locked = fake({.password = "pw"});
  auto twoFactor = fake({.password = "pw", .totp = true});
  ASSERT_TRUE(anonymous && locked && twoFactor);
  // Calls the probe directly with scheme "http" and an empty name; needs_password comes from
  // session.valid and totp from session.totp.
  auto probe = [](const FakePihole& p) {
    return outcome(fleetProbeWithName(Context::background(), p.address(), "http", ""));
  };
  EXPECT_EQ(probe(*anonymous), R"({"needs_password":false,"totp":false})");
  EXPECT_EQ(probe(*locked), R"({"needs_password":true,"totp":false})");
  EXPECT_EQ(probe(*twoFactor), R"({"needs_password":true,"totp":true})");

  // A Pi-hole answer of exactly `bytes` bytes.
  auto sized = [](std::size_t bytes) {
    // Builds a body of exactly `bytes` bytes: the head, then bytes - head.size() - 2 'x'
    // characters, then the two closing characters; sized(4096) is therefore 4096 bytes long.
    const std::string head = R"({"session":{"valid":true},"pad":")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  };
  const struct {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"session":{"valid":true,"totp":true}})", R"({"needs_password":false,"totp":true})"},
      {200, R"({"session":{"valid":"true","totp":1}})", R"({"needs_password":true,"totp":false})"},
      {401, R"({"session":{}})", R"({"needs_password":true,"totp":false})"},
      {200, sized(4096), R"({"needs_password":false,"totp":false})"},
      {200, sized(4097), "error: invalid probe response"},
      {200, "null", "error: not a Pi-hole v6 endpoint"},
      {200, "[1]", "error: invalid probe response"},
      {200, "", "error: invalid probe response"},
      {401, R"({"session":null})", "error: not a Pi-hole v6 endpoint"},
      {404, R"({"session":{"valid":true}})", "error: not a Pi-hole v6 endpoint"},
  };
  for (const auto& c : cases) {
    anonymous->addRule(
        {.method = "GET", .path = "/api/auth", .status = c.status, .body = c.body, .times = 1});
    EXPECT_EQ(probe(*anonymous), c.want) << c.status << " " << c.body.size() << " " << c.body;
  }
}

TEST_F(FleetSetup, ProbeDialsOnlyLocalAddresses) {
  if (!inPrivateNetwork()) return;
  // A public address and a documentation-range address are both refused with an error; only the
  // error prefix is checked.
  EXPECT_EQ(outcome(fleetProbeWithName(Context::background(), "8.8.8.8", "http", "")).find("error"),
            0u);
  EXPECT_EQ(outcome(fleetProbeWithName(Context::background(), "203.0.113.5:80", "http", ""))
                .find("error"),
            0u);
}
