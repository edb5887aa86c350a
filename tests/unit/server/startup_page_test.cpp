/*
 * Checks the pieces that report a failed start: the HTML escaping, the fixed one-line page built
 * around the message, the file URL made from a page's path, the launch of the desktop opener, and
 * startupError, which prints one line to standard error, writes a page into the temporary folder
 * and opens it. The opener tests replace PATH so that a shell script named xdg-open is the only
 * program found there. Each run of that script leaves a record file, and waitForRecords polls for
 * it, since the file is the only sign of a run that the tests get.
 */
#include "server/startup_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "fakes/temp_folder.h"
#include "unit/base/scoped_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

TEST(HtmlEscape, EscapesTheFiveSpecialCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a & b", "a &amp; b"},
      {"<script>", "&lt;script&gt;"},
      {"it's", "it&#39;s"},
      {"say \"hi\"", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},
      {"gr\u00fc\u00dfe \u2014 ok", "gr\u00fc\u00dfe \u2014 ok"},
  };
  // The `&amp;` case shows that text already holding an entity is escaped again, and the non-ASCII
  // case shows that only the five characters change; each input is printed on failure to tell the
  // cases apart.
  for (const auto& [text, escaped] : cases) EXPECT_EQ(htmlEscape(text), escaped) << text;
}

TEST(StartupPage, IsOneLineWithTheMessageEscaped) {
  // The expected page is a single string with no line breaks; the message's <, >, ', " and &
  // become entities, so the script tag in it shows as text.
  EXPECT_EQ(startupPage("load Pi-hole settings: <script>alert('x')</script> & \"more\""),
            "<!doctype html><meta charset=\"utf-8\"><title>Ombrel needs attention</title>"
            "<style>body{font:18px system-ui;max-width:680px;margin:12vh auto;padding:24px;"
            "line-height:1.6}code{background:#eee;padding:4px}</style>"
            "<h1>Ombrel could not start.</h1>"
            "<p>load Pi-hole settings: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; "
            "&#34;more&#34;</p>"
            "<p>For options, run <code>ombrel --help</code>. Your Pi-hole settings were not "
            "changed.</p>");
}

TEST(FileURL, EscapesWhatAPathMayNotHold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/ombrel-startup-123.html", "file:///tmp/ombrel-startup-123.html"},
      {"/tmp/a b/c?d#e%f", "file:///tmp/a%20b/c%3Fd%23e%25f"},
      {"/x/\u00e9", "file:///x/%C3%A9"},
      {"/a+b,c;d=e@f:g$h&i~j_k.l-m", "file:///a+b,c;d=e@f:g$h&i~j_k.l-m"},
      {"/a!b*c'd(e)\"f<g>", "file:///a%21b%2Ac%27d%28e%29%22f%3Cg%3E"},
  };
  // Space, ?, # and % become %XX, and each byte of a non-ASCII character is escaped on its own
  // with capital hex digits; the punctuation of the fourth case is kept, while ! * ' ( ) " < > are
  // escaped.
  for (const auto& [path, url] : cases) EXPECT_EQ(fileURL(path), url) << path;
}

// The page files in `folder`, by name.
std::vector<std::string> pageFiles(const std::string& folder) {
  // regex_match must cover the whole name, so only ombrel-startup-<digits>.html counts and other
  // files in the folder are ignored.
  static const std::regex kName("ombrel-startup-[0-9]+\\.html");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, kName)) names.push_back(name);
  }
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a stand-in for the desktop's opener alone on PATH. Each run of it
// leaves one record file: its argument, then where its three streams lead.
class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    fs::create_directories(bin_);
    fs::create_directories(records_);
    const std::string opener = bin_ + "/xdg-open";
    // The script sets its own PATH because the fixture leaves only the bin folder on it, and
    // readlink and mv live elsewhere. It writes a .tmp file and renames it to .rec, so a poll
    // never reads a half-written record; the shell's pid keeps the records of separate runs apart.
    std::ofstream(opener) << "#!/bin/sh\n"
                             "PATH=/usr/bin:/bin\n"
                             "r=\"$OMBREL_TEST_RECORDS/$$\"\n"
                             "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                             "printf '%s\\n%s\\n' \"$1\" \"$streams\" > \"$r.tmp\"\n"
                             "mv \"$r.tmp\" \"$r.rec\"\n";
    // owner_all gives the owner read, write and execute, and execute is what lets the script run
    // through PATH.
    fs::permissions(opener, fs::perms::owner_all);
    env_.set("PATH", bin_);
    env_.set("OMBREL_TEST_RECORDS", records_);
  }

  // Waits until `count` runs of the opener have left their record, and
  // returns the records.
  std::vector<std::string> waitForRecords(std::size_t count) {
    // 2000 polls 10 ms apart give the opener about 20 seconds; the loop returns once at least
    // `count` records exist, so any extra records come back too.
    for (int i = 0; i < 2000; ++i) {
      std::vector<std::string> records;
      for (const auto& entry : fs::directory_iterator(records_)) {
        if (entry.path().extension() == ".rec") records.push_back(readFile(entry.path()));
      }
      if (records.size() >= count) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The empty list makes the caller's size check fail as well, instead of letting it index into
    // nothing.
    ADD_FAILURE() << "the opener did not run " << count << " times";
    return {};
  }

  TempFolder tmp_{"ombrel-page-test"};
  const std::string bin_ = tmp_ / "bin";
  const std::string records_ = tmp_ / "records";
  const std::string pages_ = tmp_ / "pages";
  // Names the three variables that the tests set or unset through env_.
  ScopedEnv env_{"PATH", "TMPDIR", "OMBREL_TEST_RECORDS"};
};

TEST_F(OpenerTest, OpenBrowserStartsOpenerWithUrlAndNullStreams) {
  auto got = openBrowser("http://127.0.0.1:9999/");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The URL reaches the opener unchanged as its only argument, and all three of its streams lead
  // to /dev/null.
  EXPECT_EQ(records[0], "http://127.0.0.1:9999/\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(OpenerTest, OpenBrowserFailsAtOnceWithoutOpenerOnPath) {
  const std::string empty = tmp_ / "empty";
  fs::create_directories(empty);
  env_.set("PATH", empty);
  auto got = openBrowser("http://127.0.0.1:9999/");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().isNotExist()) << got.error().text();
  // With no opener on PATH, openBrowser fails at once with a not-exist error whose text names the
  // program.
  EXPECT_EQ(got.error().text(), "start xdg-open: No such file or directory");
}

TEST_F(OpenerTest, StartupErrorWritesLineAndPageAndOpensPage) {
  fs::create_directories(pages_);
  env_.set("TMPDIR", pages_);
  const std::string message = "cannot open port 1; <script>alert(1)</script>";

  ::testing::internal::CaptureStderr();
  startupError(Error(message));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ombrel: " + message + "\n");

  auto names = pageFiles(pages_);
  ASSERT_EQ(names.size(), 1u);
  const std::string page = pages_ + "/" + names[0];
  // The file holds exactly startupPage(message), so the message is escaped in the page as well.
  EXPECT_EQ(readFile(page), startupPage(message));
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The mask 07777 keeps setuid, setgid and sticky along with the permission bits, so the page
  // must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "file://" + page + "\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(OpenerTest, TwoFailuresLeaveTwoPages) {
  fs::create_directories(pages_);
  // Even with a trailing slash on TMPDIR, pageFiles finds both pages in that folder.
  env_.set("TMPDIR", pages_ + "/");
  ::testing::internal::CaptureStderr();
  startupError(Error("first"));
  startupError(Error("second"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ombrel: first\nOmbrel: second\n");

  auto names = pageFiles(pages_);
  ASSERT_EQ(names.size(), 2u);
  std::set<std::string> contents{readFile(pages_ + "/" + names[0]),
                                 readFile(pages_ + "/" + names[1])};
  // A set is compared because directory_iterator has no fixed order; finding two files also shows
  // that the two reports got different names.
  EXPECT_EQ(contents, (std::set<std::string>{startupPage("first"), startupPage("second")}));
  EXPECT_EQ(waitForRecords(2).size(), 2u);
}

TEST_F(OpenerTest, MissingTemporaryFolderLeavesOnlyTheLine) {
  env_.set("TMPDIR", tmp_ / "missing");
  ::testing::internal::CaptureStderr();
  startupError(Error("no page"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ombrel: no page\n");
  // A missing folder is not created, yet the report still prints its line.
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));

  // A later report that does make a page is the only one that reaches the opener.
  fs::create_directories(pages_);
  env_.set("TMPDIR", pages_);
  ::testing::internal::CaptureStderr();
  startupError(Error("with page"));
  ::testing::internal::GetCapturedStderr();
  auto records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // Only the second report reaches the opener; the check for exactly one record holds because the
  // first report never started it.
  EXPECT_EQ(records[0].substr(0, records[0].find('\n')),
            "file://" + pages_ + "/" + pageFiles(pages_).at(0));
}

TEST_F(OpenerTest, UnsetOrEmptyTmpdirMeansSlashTmp) {
  for (bool empty : {false, true}) {
    // Records are cleared each round, so waitForRecords(1) sees only this round's run.
    fs::remove_all(records_);
    fs::create_directories(records_);
    if (empty) {
      env_.set("TMPDIR", "");
    } else {
      env_.unset("TMPDIR");
    }
    ::testing::internal::CaptureStderr();
    startupError(Error("in slash tmp"));
    ::testing::internal::GetCapturedStderr();
    auto records = waitForRecords(1);
    ASSERT_EQ(records.size(), 1u);
    const std::string url = records[0].substr(0, records[0].find('\n'));
    ASSERT_TRUE(url.starts_with("file:///tmp/ombrel-startup-")) << url;
    const std::string page = url.substr(std::string("file://").size());
    EXPECT_EQ(readFile(page), startupPage("in slash tmp"));
    // The page lies in /tmp, outside the fixture's temporary folder, so it is removed here.
    fs::remove(page);
  }
}

TEST_F(OpenerTest, RelativeTmpdirStillGivesAnAbsoluteFileUrl) {
  fs::create_directories(pages_);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The path is relative to the working folder, yet the expected URL spells pages_ in full, so the
  // page path must be made absolute against that same working folder.
  const std::string relative = fs::relative(pages_, cwd).string();
  env_.set("TMPDIR", relative);
  ::testing::internal::CaptureStderr();
  startupError(Error("relative"));
  ::testing::internal::GetCapturedStderr();
  auto records = waitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].substr(0, records[0].find('\n')),
            "file://" + pages_ + "/" + pageFiles(pages_).at(0));
}

TEST_F(OpenerTest, StartupErrorWithoutOpenerStillWritesThePage) {
  fs::create_directories(pages_);
  const std::string empty = tmp_ / "empty";
  fs::create_directories(empty);
  env_.set("PATH", empty);
  env_.set("TMPDIR", pages_);
  ::testing::internal::CaptureStderr();
  startupError(Error("no opener"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Ombrel: no opener\n");
  // The page is still written when the opener cannot start, and that failure adds nothing to
  // standard error.
  EXPECT_EQ(pageFiles(pages_).size(), 1u);
}

}  // namespace
}  // namespace ombrel
