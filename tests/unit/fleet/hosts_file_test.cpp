/*
 * Tests loading and saving of the fleet hosts file through loadFleetHosts and encodeHostsFile. The
 * HostsFile fixture gives each test its own temporary folder and writes JSON text there. Its load
 * helper reports either the loader's error text or "ok N", so table-driven cases compare single
 * strings. Cases cover the file itself (missing, a folder, a link, the size limit), the document's
 * shape, the per-host rules and the order they are checked in, defaults and address normalisation,
 * and that loading leaves the file's bytes untouched. A separate test pins the exact text
 * encodeHostsFile writes.
 */
#include "fleet/hosts_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace ombrel;
namespace fs = std::filesystem;

namespace {

// The folder is unique per process id and test name, so runs in parallel processes never share a
// hosts file.
class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ombrel-hosts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything left by an earlier run with the same process id and test
    // name, so every test starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text byte for byte under name in the test folder, truncating any earlier file of that
  // name, and returns the full path for loadFleetHosts.
  std::string write(const std::string& text, const char* name = "hosts.json") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  // The loading error's text, or "ok N" with the number of hosts loaded.
  std::string load(const std::string& text) {
    // The false argument turns demo mode off, so the loader parses the text just written;
    // DemoModeNeverOpensTheFile shows what true does instead.
    auto hosts = loadFleetHosts(write(text), false);
    return hosts ? "ok " + std::to_string(hosts->size()) : hosts.error().text();
  }

  // For text that must load: a failure is recorded with its error text and an empty list is
  // returned, so the caller's size checks fail rather than reading a missing value.
  std::vector<hostConfig> loadOK(const std::string& text) {
    auto hosts = loadFleetHosts(write(text), false);
    EXPECT_TRUE(hosts) << (hosts ? "" : hosts.error().text());
    return hosts ? *hosts : std::vector<hostConfig>{};
  }

  fs::path dir_;
};

std::string records(int n, const std::string& first = "") {
  std::string out = R"({"hosts":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += i == 0 && !first.empty() ? first
                                    : R"({"id":"h)" + std::to_string(i) + R"(","ip":"10.0.0.1"})";
  }
  return out + "]}";
}

// One shared message for every document that is not an object holding a list of well-typed
// records, whatever the specific flaw.
const char kNotValid[] = "Pi-hole configuration is not valid; expected an object with a hosts list";

}  // namespace

// An absent file is an empty fleet, not an error.
TEST_F(HostsFile, MissingFileIsAnEmptyFleet) {
  auto hosts = loadFleetHosts((dir_ / "absent.json").string(), false);
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
}

// A folder at the path is refused with a read error instead of being treated as an absent file.
TEST_F(HostsFile, FolderAtThePathIsRefused) {
  fs::create_directory(dir_ / "folder");
  auto hosts = loadFleetHosts((dir_ / "folder").string(), false);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().text(),
            "read Pi-hole configuration: configuration must be a regular file");
}

// Only the link's target has to be a regular file: a symbolic link to one loads its host.
TEST_F(HostsFile, SymbolicLinkIsFollowed) {
  std::string target = write(records(1), "real.json");
  fs::create_symlink(target, dir_ / "link.json");
  auto hosts = loadFleetHosts((dir_ / "link.json").string(), false);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), 1u);
}

TEST_F(HostsFile, SizeLimit) {
  std::string body = records(1);
  // Trailing spaces pad the one-record document to exactly kMaxHostsFileBytes, which still parses
  // because whitespace may follow the top-level object and must load; one byte more is refused
  // with the size error, so the limit is inclusive.
  std::string exact = body + std::string(kMaxHostsFileBytes - body.size(), ' ');
  EXPECT_EQ(load(exact), "ok 1");
  EXPECT_EQ(load(exact + " "), "read Pi-hole configuration: configuration exceeds 1 MiB");
}

// Top-level and record keys are matched without regard to case, as the HOSTS, ID and Ip case
// shows. A null list entry reaches the per-host check and fails there, while a number entry, a
// wrongly typed field, an array for auth, trailing text or a non-object root is a shape error.
TEST_F(HostsFile, FileShapes) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"hosts":[]})", "ok 0"},
      {R"({"HOSTS":[{"ID":"a","Ip":"10.0.0.1"}]})", "ok 1"},
      {R"({"hosts":[null]})", "each configured Pi-hole needs a unique id and an address"},
      {"", kNotValid},
      {"null", kNotValid},
      {"{}", kNotValid},
      {R"({"hosts":null})", kNotValid},
      {R"([{"id":"a","ip":"10.0.0.1"}])", kNotValid},
      {R"({"hosts":{}})", kNotValid},
      {R"({"hosts":[]} x)", kNotValid},
      {R"({"hosts":[1]})", kNotValid},
      {R"({"hosts":[{"id":5,"ip":"10.0.0.1"}]})", kNotValid},
      {R"({"hosts":[{"id":"a","ip":"10.0.0.1","os_upgrade":"yes"}]})", kNotValid},
      {R"({"hosts":[{"id":"a","ip":"10.0.0.1","auth":[]}]})", kNotValid},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.text), c.want) << c.text;
}

// The 129-record document has a first record that breaks two per-host rules, yet the count error
// is reported, so the limit of 128 is checked before any record; 128 valid records still load.
TEST_F(HostsFile, HostLimitComesBeforeAnyHost) {
  EXPECT_EQ(load(records(128)), "ok 128");
  EXPECT_EQ(load(records(129, R"({"id":"","ip":"bad address"})")),
            "Pi-hole configuration has more than 128 hosts");
}

// Each case passes the earlier rules and breaks one, or breaks two to show which is checked first:
// a missing id wins over a bad address, and a bad address wins over the scheme ftp. Scheme values
// and auth key names are case-sensitive, an SSH target starting with '-' is refused, a TLS name
// may hold no port or space but may be an IP, and null for an optional field counts as absent. Ids
// in messages are shown with quotes escaped.
TEST_F(HostsFile, PerHostRulesInOrder) {
  auto one = [](const std::string& record) { return std::string(R"({"hosts":[)") + record + "]}"; };
  struct Case {
    std::string record;
    std::string want;
  } cases[] = {
      {R"({"id":"","ip":"bad address"})",
       "each configured Pi-hole needs a unique id and an address"},
      {R"({"id":"a"})", "each configured Pi-hole needs a unique id and an address"},
      {R"({"id":"a","ip":"bad address","scheme":"ftp"})", R"(Pi-hole "a" has an invalid address)"},
      {R"({"id":"a\"b","ip":"x_y"})", R"(Pi-hole "a\"b" has an invalid address)"},
      {R"({"id":"a","ip":"10.0.0.1","scheme":"HTTPS"})", "Pi-hole scheme must be http or https"},
      {R"({"id":"a","ip":"10.0.0.1","ssh":""})", R"(Pi-hole "a": SSH host is not valid)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"password":null}})",
       R"(Pi-hole "a": password and env authentication values must be strings)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"env":1}})",
       R"(Pi-hole "a": password and env authentication values must be strings)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"none":"yes"}})",
       R"(Pi-hole "a": none and ssh_cli_pw authentication values must be true or false)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"Password":"x"}})",
       R"(Pi-hole "a": unknown authentication mode)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"ssh_cli_pw":true}})",
       R"(Pi-hole "a": ssh_cli_pw needs a valid SSH host)"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"ssh_cli_pw":true},"ssh":"-x"})",
       R"(Pi-hole "a": ssh_cli_pw needs a valid SSH host)"},
      {R"({"id":"a","ip":"10.0.0.1","tls_server_name":"pi.lan:443"})",
       R"(Pi-hole "a": TLS server name is not valid)"},
      {R"({"id":"a","ip":"10.0.0.1","tls_server_name":"pi lan"})",
       R"(Pi-hole "a": TLS server name is not valid)"},
      {R"({"id":"a","ip":"10.0.0.1","tls_server_name":"10.0.0.1"})", "ok 1"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"ssh_cli_pw":false}})", "ok 1"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{"ssh_cli_pw":true},"ssh":"pi@10.0.0.1"})", "ok 1"},
      {R"({"id":"a","ip":"10.0.0.1","auth":{}})", "ok 1"},
      {R"({"id":"a","ip":"10.0.0.1","ssh":null,"auth":null,"os_upgrade":null,"scheme":null})",
       "ok 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(one(c.record)), c.want) << c.record;
}

// Ids are unique by exact bytes: Pi and pi are two hosts, while a repeated pi is refused even at
// distinct addresses.
TEST_F(HostsFile, IdsAreComparedExactly) {
  EXPECT_EQ(load(R"({"hosts":[{"id":"Pi","ip":"10.0.0.1"},{"id":"pi","ip":"10.0.0.1"}]})"), "ok 2");
  EXPECT_EQ(load(R"({"hosts":[{"id":"pi","ip":"10.0.0.1"},{"id":"pi","ip":"10.0.0.2"}]})"),
            "each configured Pi-hole needs a unique id and an address");
}

TEST_F(HostsFile, RulesHoldForTheTextsAsSavingWritesThem) {
  // Bytes that are not UTF-8 are saved as U+FFFD: two ids that differ only
  // there would be one id in the saved file, which would not load.
  EXPECT_EQ(load("{\"hosts\":[{\"id\":\"a\xff\",\"ip\":\"10.0.0.1\"},"
                 "{\"id\":\"a\xfe\",\"ip\":\"10.0.0.2\"}]}"),
            "each configured Pi-hole needs a unique id and an address");
  // After loading, the invalid byte in the id and the truncated sequence ending the label have
  // each become the three-byte UTF-8 form of U+FFFD, and encoding then reloading the result still
  // gives one host.
  auto hosts = loadOK("{\"hosts\":[{\"id\":\"a\xff\",\"label\":\"Den\xc3\",\"ip\":\"10.0.0.1\"}]}");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].id, "a\xEF\xBF\xBD");
  EXPECT_EQ(hosts[0].label, "Den\xEF\xBF\xBD");
  EXPECT_EQ(loadOK(encodeHostsFile(hosts)).size(), 1u);
}

// A bare IPv6 address gains brackets and lower case, and one with a port keeps the port; a host
// name keeps its case and the leading zero of its port. Omitted fields take defaults: label from
// id, kind, auth {"none":true}, os_upgrade true, scheme http and no ssh. Labels are not trimmed,
// and a password key outside auth is dropped, leaving the none default.
TEST_F(HostsFile, DefaultsAndNormalisedAddresses) {
  auto hosts = loadOK(R"({"hosts":[
    {"id":"a","ip":"FD00::5"},
    {"id":"b","ip":"[FD00::A]:8443","label":" Den ","kind":"Pi 4","os_upgrade":false,
     "scheme":"https","tls_server_name":"pi.lan","ssh":"pi@10.0.0.2","auth":{"password":"x"}},
    {"id":"c","ip":"Kitchen.Lan:0080","password":"dropped"}]})");
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].ip, "[fd00::5]");
  EXPECT_EQ(hosts[0].label, "a");
  EXPECT_EQ(hosts[0].kind, "Pi-hole");
  EXPECT_EQ(writeJSON(*hosts[0].auth), R"({"none":true})");
  EXPECT_EQ(hosts[0].os_upgrade, true);
  EXPECT_EQ(hosts[0].scheme, "http");
  EXPECT_FALSE(hosts[0].ssh);
  EXPECT_EQ(hosts[1].ip, "[fd00::a]:8443");
  EXPECT_EQ(hosts[1].label, " Den ");
  EXPECT_EQ(hosts[1].os_upgrade, false);
  EXPECT_EQ(hosts[1].ssh, "pi@10.0.0.2");
  EXPECT_EQ(hosts[2].ip, "Kitchen.Lan:0080");
  EXPECT_EQ(writeJSON(*hosts[2].auth), R"({"none":true})");
}

// FD00::5 is normalised and the unknown keys ignored in memory only: the bytes on disk are
// identical after loading.
TEST_F(HostsFile, LoadingNeverRewritesTheFile) {
  std::string text = R"({"hosts":[{"id":"a","ip":"FD00::5","extra":1}],"other":true})";
  std::string path = write(text);
  ASSERT_TRUE(loadFleetHosts(path, false));
  std::ifstream in(path, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(after, text);
}

// With demo mode on, text that is not JSON still yields four hosts, each over http.
TEST_F(HostsFile, DemoModeNeverOpensTheFile) {
  std::string path = write("not json at all");
  auto hosts = loadFleetHosts(path, true);
  ASSERT_TRUE(hosts) << hosts.error().text();
  EXPECT_EQ(hosts->size(), 4u);
  for (const auto& h : *hosts) EXPECT_EQ(h.scheme, "http");
}

TEST(HostsFileEncoding, FieldOrderIndentAndEscapes) {
  hostConfig a;
  a.id = "den";
  a.label = "Den <Pi> & co";
  a.ip = "192.168.1.2:8080";
  a.kind = "Pi-hole";
  a.auth = json::object{{"password", "p"}, {"env", "E"}};
  a.os_upgrade = true;
  a.scheme = "http";
  hostConfig b = a;
  b.id = "b";
  b.ssh = "pi@10.0.0.2";
  b.auth = json::object{{"none", true}};
  b.scheme = "https";
  b.tls_server_name = "pi.lan";
  b.os_upgrade = false;
  EXPECT_EQ(
      encodeHostsFile({a, b}),
      "{\n  \"hosts\": [\n"
      "    {\n      \"id\": \"den\",\n      \"label\": \"Den \\u003cPi\\u003e \\u0026 co\",\n"
      "      \"ip\": \"192.168.1.2:8080\",\n      \"kind\": \"Pi-hole\",\n      \"ssh\": null,\n"
      "      \"auth\": {\n        \"env\": \"E\",\n        \"password\": \"p\"\n      },\n"
      "      \"os_upgrade\": true,\n      \"scheme\": \"http\"\n    },\n"
      "    {\n      \"id\": \"b\",\n      \"label\": \"Den \\u003cPi\\u003e \\u0026 co\",\n"
      "      \"ip\": \"192.168.1.2:8080\",\n      \"kind\": \"Pi-hole\",\n"
      "      \"ssh\": \"pi@10.0.0.2\",\n      \"auth\": {\n        \"none\": true\n      },\n"
      "      \"os_upgrade\": false,\n      \"scheme\": \"https\",\n"
      "      \"tls_server_name\": \"pi.lan\"\n    }\n  ]\n}\n");
  // An empty fleet still writes the hosts key, with an empty list.
  EXPECT_EQ(encodeHostsFile({}), "{\n  \"hosts\": []\n}\n");
}
