/*
 * Tests of the file helpers in a fresh temporary folder: readFileBounded with its size limit and
 * its kinds of failure, writeAll on a pipe and on a closed descriptor, replaceFile writing through
 * a temporary file renamed onto the target, and makePrivateFolders. The fixture writes, reads and
 * lists the folder with the standard library, so the checks do not rest on the code under test.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// `folder_` is set from `temp_`, and members are set up in the order they are declared, so `temp_`
// must stay declared first.
class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names are sorted so that a listing can be compared with a fixed vector. Any leftover
  // temporary file would show up here.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // The result of stat is not checked: a missing path leaves the zeroed mode, 0. The 07777 mask
  // keeps only the permission, setuid, setgid and sticky bits.
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempFolder temp_{"ombrel-files"};
  const std::string folder_ = temp_.path();
};

// A 10-byte file read with a limit of 10 shows the limit is inclusive, and the link case shows
// links are followed.
TEST_F(FilesTest, ReadsARegularFileUpToTheLimitThroughLinks) {
  write("exact", std::string(10, 'x'));
  fs::create_symlink(path("exact"), path("link"));
  write("empty", "");
  EXPECT_EQ(readFileBounded(path("exact"), 10).value(), std::string(10, 'x'));
  EXPECT_EQ(readFileBounded(path("link"), 10).value(), std::string(10, 'x'));
  EXPECT_EQ(readFileBounded(path("empty"), 10).value(), "");
}

TEST_F(FilesTest, ReadFailuresSayWhichStepFailed) {
  write("big", std::string(11, 'x'));
  fs::create_directory(path("folder"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // must not block the read
  write("secret", "s");
  ::chmod(path("secret").c_str(), 0);
  // Root is not held back by file modes, so the EACCES case for the mode-0 file runs only for
  // other users.
  const bool root = ::geteuid() == 0;

  const struct {
    std::string name;
    FileReadFailure failure;
    std::string text;
  } cases[] = {
      {"missing", FileReadFailure::kOpen,
       "stat " + path("missing") + ": No such file or directory"},
      {"big", FileReadFailure::kTooLarge, path("big") + " exceeds 10 bytes"},
      {"folder", FileReadFailure::kNotRegular, path("folder") + " is not a regular file"},
      {"fifo", FileReadFailure::kNotRegular, path("fifo") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto bytes = readFileBounded(path(c.name), 10);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error().failure, c.failure) << c.name;
    EXPECT_EQ(bytes.error().error.text(), c.text) << c.name;
  }
  EXPECT_TRUE(readFileBounded(path("missing"), 10).error().error.isNotExist());
  if (!root) {
    auto denied = readFileBounded(path("secret"), 10);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().failure, FileReadFailure::kOpen);
    EXPECT_EQ(denied.error().error.code(), EACCES);
  }
}

TEST_F(FilesTest, WriteAllWritesEveryByteAndReportsTheSystemsError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(writeAll(fds[1], "through the pipe"));
  char got[32] = {};
  // The 16 bytes of "through the pipe" come back in one read, and the zeroed 32-byte buffer keeps
  // them terminated for EXPECT_STREQ.
  EXPECT_EQ(::read(fds[0], got, sizeof got), 16);
  EXPECT_STREQ(got, "through the pipe");
  ::close(fds[0]);
  ::close(fds[1]);
  // `fds[1]` has been closed, so the write fails with EBADF, reported under the write step.
  auto closed = writeAll(fds[1], "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "write: Bad file descriptor");
  EXPECT_TRUE(writeAll(fds[1], ""));  // nothing to write touches nothing
}

TEST_F(FilesTest, ReplaceWritesTheWholeFileWithMode0600AndLeavesNoTemporaryFile) {
  const mode_t umaskBefore = ::umask(0277);  // would make a new file read-only
  write("target", "old contents, longer than the new ones");
  ::chmod(path("target").c_str(), 0644);
  auto replaced = replaceFile(path("target"), "new", ".test-");
  ::umask(umaskBefore);
  ASSERT_TRUE(replaced) << replaced.error().error.text();
  EXPECT_EQ(read("target"), "new");
  // The mode is 0600 although the old target was 0644 and the umask 0277 would have stripped the
  // write bit, so the mode comes from neither.
  EXPECT_EQ(modeOf(path("target")), 0600u);
  // Only "target" is left, so the temporary file made with the ".test-" prefix did not stay
  // behind.
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  // An empty content and a target that did not exist yet are both accepted.
  ASSERT_TRUE(replaceFile(path("fresh"), "", ".test-"));
  EXPECT_EQ(read("fresh"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "target"}));
}

TEST_F(FilesTest, ReplaceFailureKeepsTheTargetAndRemovesTheTemporaryFile) {
  fs::create_directory(path("folder"));
  write("folder/inside", "kept");
  // Renaming a regular file onto a non-empty folder fails, so the rename step is reported, after
  // the temporary file was made and written.
  auto renamed = replaceFile(path("folder"), "new", ".test-");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, ReplaceStep::kRename);
  EXPECT_TRUE(renamed.error().error.text().starts_with("rename " + path(".test-")));
  EXPECT_EQ(read("folder/inside"), "kept");
  // The listing shows that the temporary file was removed after the failed rename and the folder
  // was left as it was.
  EXPECT_EQ(names(), std::vector<std::string>{"folder"});

  // A missing parent folder fails at the create step, since the temporary file is made in the
  // target's folder.
  auto uncreated = replaceFile(path("missing/target"), "new", ".test-");
  ASSERT_FALSE(uncreated);
  EXPECT_EQ(uncreated.error().step, ReplaceStep::kCreate);
  EXPECT_EQ(uncreated.error().error.text(),
            "create temporary file in " + path("missing") + ": No such file or directory");
}

TEST_F(FilesTest, PrivateFoldersAreMadeWithMode0700AndExistingOnesKept) {
  // With a umask of 0, the modes seen come from makePrivateFolders alone.
  const mode_t umaskBefore = ::umask(0);
  fs::create_directory(path("open"));
  ::chmod(path("open").c_str(), 0755);
  // The trailing slash is accepted. The existing "open" folder keeps its 0755, and only the
  // folders made get 0700.
  auto made = makePrivateFolders(path("open/a/b/"));
  ::umask(umaskBefore);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(modeOf(path("open")), 0755u);
  EXPECT_EQ(modeOf(path("open/a")), 0700u);
  EXPECT_EQ(modeOf(path("open/a/b")), 0700u);
  // A second call on folders that already exist succeeds, and so does an empty path.
  EXPECT_TRUE(makePrivateFolders(path("open/a/b")));
  EXPECT_TRUE(makePrivateFolders(""));
}

TEST_F(FilesTest, PrivateFoldersRefuseAFileInTheWay) {
  write("file", "x");
  // Both the file itself and a path below it fail at the same mkdir of the file's path.
  for (const std::string& folder : {path("file"), path("file/below")}) {
    auto made = makePrivateFolders(folder);
    ASSERT_FALSE(made) << folder;
    EXPECT_EQ(made.error().text(), "mkdir " + path("file") + ": Not a directory") << folder;
  }
}

}  // namespace
}  // namespace ombrel
