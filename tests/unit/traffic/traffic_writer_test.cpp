/*
 * Checks WriteTrafficAtomic, which validates a traffic document, encodes it compactly and puts it
 * at the output path only as a whole. The tests show the order: size limit first, then document
 * rules, then the output path. Each failure leaves any older file and no other entry in the
 * folder. document() builds a valid two-device snapshot timed against the real clock, and
 * entries() lists the folder to prove no temporary file is left. inChild runs a call after
 * process-wide changes (current folder, user, file size limit) that must not reach the test
 * process.
 */
#include "traffic/traffic_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "traffic/snapshot.h"

using namespace ombrel;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// Floors now to microseconds before formatting; a negative m gives a time in the future.
std::string minutesAgo(int m) {
  return trafficISO(floor<microseconds>(system_clock::now()) - minutes(m));
}

// Labels hold < and > to test escaping, and rx_bytes differ per device.
json::value document(int devices = 2) {
  json::array list;
  for (int i = 0; i < devices; ++i) {
    list.emplace_back(json::object{{"id", "mac-aa:bb:cc:dd:ee:0" + std::to_string(i)},
                                   {"label", "Phone <" + std::to_string(i) + ">"},
                                   {"address", nullptr},
                                   {"rx_bytes", 1000u + i},
                                   {"tx_bytes", 10u}});
  }
  return json::object{{"schema_version", 1},
                      {"source", "nlbwmon"},
                      {"scope", "period total"},
                      {"observed_at", minutesAgo(1)},
                      {"period_start", minutesAgo(60)},
                      {"period_end", minutesAgo(1)},
                      {"devices", std::move(list)}};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `fn` in a child process after `prepare` and returns what `fn` returned.
std::string inChild(const std::function<bool()>& prepare, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // prepare runs in the child, so chdir, setuid, signal and setrlimit never touch the test
    // process.
    std::string out = prepare() ? fn() : "prepare failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the child exits and its write end closes; the parent closed its own copy above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

class TrafficWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ombrel-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Sorted file names, so expectations can state a folder's whole content.
  std::vector<std::string> entries(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Empty text means success.
  static std::string error(const Status& s) { return s ? "" : s.error().text(); }

  fs::path dir_;
};

// lstat reports a link itself, not its target; the mask keeps permission and special bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(TrafficWriterTest, WritesTheCompactDocumentWithMode0600) {
  const json::value doc = document();
  ASSERT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)), "");
  const std::string written = slurp(path("traffic.json"));
  EXPECT_EQ(written, writeJSON(doc));
  EXPECT_NE(written.back(), '\n');
  EXPECT_NE(written.find("Phone \\u003c0\\u003e"), std::string::npos);
  EXPECT_EQ(modeOf(path("traffic.json")), 0600u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
  EXPECT_TRUE(validateTrafficJSON(written, system_clock::now()).has_value());
}

// The new mode 0600 replaces the old 0644, so the file is replaced rather than rewritten in place.
TEST_F(TrafficWriterTest, ReplacesAnOlderFileAndItsMode) {
  std::ofstream(path("traffic.json")) << "old";
  ::chmod(path("traffic.json").c_str(), 0644);
  const json::value doc = document();
  ASSERT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)), "");
  EXPECT_EQ(slurp(path("traffic.json")), writeJSON(doc));
  EXPECT_EQ(modeOf(path("traffic.json")), 0600u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}

// Validation fails before the path is looked at: even the empty path, refused on its own in
// NeedsAnOutputPath, reports the clock error.
TEST_F(TrafficWriterTest, RefusesAnInvalidDocumentBeforeTouchingAnything) {
  json::value doc = document();
  doc.as_object()["observed_at"] = minutesAgo(-10);
  std::ofstream(path("traffic.json")) << "old";
  EXPECT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)),
            "observed_at is in the future. Check the clocks.");
  EXPECT_EQ(error(WriteTrafficAtomic("", doc)), "observed_at is in the future. Check the clocks.");
  doc.as_object()["extra"] = 1;
  EXPECT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)),
            "Unknown top-level field in the traffic file.");
  EXPECT_EQ(slurp(path("traffic.json")), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}

TEST_F(TrafficWriterTest, RefusesMoreThan1048576EncodedBytes) {
  std::ofstream(path("traffic.json")) << "old";
  json::value doc = document();
  // Padding in a member the validation refuses anyway: the size is tested first.
  const std::size_t base = writeJSON(doc).size() + std::string(R"(,"pad":"")").size();
  // base counts the document plus the text the pad member adds, so a pad of 1048577 - base
  // characters makes exactly 1048577 bytes, as the ASSERT checks.
  doc.as_object()["pad"] = std::string(1048577 - base, 'x');
  ASSERT_EQ(writeJSON(doc).size(), 1048577u);
  EXPECT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)),
            "The traffic file is larger than 1048576 bytes.");
  // At exactly 1048576 bytes the size passes and the validation error shows, so the limit is
  // inclusive.
  doc.as_object()["pad"] = std::string(1048576 - base, 'x');
  ASSERT_EQ(writeJSON(doc).size(), 1048576u);
  EXPECT_EQ(error(WriteTrafficAtomic(path("traffic.json"), doc)),
            "Unknown top-level field in the traffic file.");
  EXPECT_EQ(slurp(path("traffic.json")), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}

TEST_F(TrafficWriterTest, NeedsAnOutputPath) {
  EXPECT_EQ(error(WriteTrafficAtomic("", document())), "The output path is required.");
}

// The missing parent is not created and no temporary file is left in the test folder.
TEST_F(TrafficWriterTest, CreatesNoFolder) {
  EXPECT_EQ(error(WriteTrafficAtomic(path("missing/traffic.json"), document())),
            "The output file cannot be created.");
  EXPECT_FALSE(fs::exists(path("missing")));
  EXPECT_TRUE(entries(dir_).empty());
}

// Renaming over a folder fails; the folder stays and the temporary file is removed.
TEST_F(TrafficWriterTest, KeepsAFolderAtTheTarget) {
  fs::create_directory(path("traffic.json"));
  EXPECT_EQ(error(WriteTrafficAtomic(path("traffic.json"), document())),
            "The output file cannot be replaced. The previous file was kept.");
  EXPECT_TRUE(fs::is_directory(path("traffic.json")));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}

// rename replaces the link entry itself and does not follow it, so real.json keeps its content.
TEST_F(TrafficWriterTest, ReplacesALinkItselfAndLeavesItsTarget) {
  std::ofstream(path("real.json")) << "kept";
  fs::create_symlink(path("real.json"), path("traffic.json"));
  ASSERT_EQ(error(WriteTrafficAtomic(path("traffic.json"), document())), "");
  EXPECT_FALSE(fs::is_symlink(path("traffic.json")));
  EXPECT_TRUE(fs::is_regular_file(path("traffic.json")));
  EXPECT_EQ(slurp(path("real.json")), "kept");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"real.json", "traffic.json"}));
}

// A bare name has no folder part; chdir runs in the child so the test process keeps its own
// current folder.
TEST_F(TrafficWriterTest, WritesABareNameIntoTheCurrentFolder) {
  const std::string out =
      inChild([&] { return ::chdir(dir_.c_str()) == 0; },
              [] { return error(WriteTrafficAtomic("traffic.json", document())); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}

// Root only so the child can become nobody, who cannot create files in the root-owned 0755 folder.
TEST_F(TrafficWriterTest, KeepsTheOldFileWhenTheFolderIsNotWritable) {
  if (::geteuid() != 0) GTEST_SKIP();
  std::ofstream(path("traffic.json")) << "old";
  const std::string out =
      inChild([] { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; },
              [&] { return error(WriteTrafficAtomic(path("traffic.json"), document())); });
  EXPECT_EQ(out, "The output file cannot be created.");
  EXPECT_EQ(slurp(path("traffic.json")), "old");
}

// An RLIMIT_FSIZE of 16 bytes makes writes past that size fail; SIGXFSZ is ignored because its
// default action would end the child instead of letting the write return an error.
TEST_F(TrafficWriterTest, RemovesTheTemporaryFileWhenWritingFails) {
  std::ofstream(path("traffic.json")) << "old";
  const std::string out = inChild(
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      [&] { return error(WriteTrafficAtomic(path("traffic.json"), document())); });
  EXPECT_EQ(out, "The output file cannot be written.");
  EXPECT_EQ(slurp(path("traffic.json")), "old");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"traffic.json"});
}
