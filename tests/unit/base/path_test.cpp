/*
 * Checks the lexical path helpers cleanPath and joinPath against tables of inputs, then
 * currentFolder and absolutePath inside a throwaway working folder. The fixture moves into a
 * temporary folder for each test and returns to the previous working folder through a saved
 * descriptor. A test that removes its folder therefore does not disturb the next.
 */
#include "base/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, RemovesRedundantElementsLexically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"a/b/..c", "a/b/..c"},
      {".abc/.def", ".abc/.def"},
      {"//", "/"},
      {"///", "/"},
      {"abc/./", "abc"},
      {"abc/def/./..", "abc"},
      {"./abc/../..", ".."},
  };
  // The table covers the rules. Repeated slashes collapse and . parts drop. A .. removes the part
  // before it, while .. at the root stays at the root (/.. gives /). A relative path keeps leading
  // .. parts, and an empty result becomes ".".
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(JoinPath, JoinsAndCleansLeavingOutEmptyParts) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("/home/u/", ".config"), "/home/u/.config");
  EXPECT_EQ(joinPath("a/", "../b"), "b");
  EXPECT_EQ(joinPath("", "b/"), "b");
  EXPECT_EQ(joinPath("a//", ""), "a");
  // Unlike cleanPath(""), which gives ".", joining two empty parts gives the empty string.
  EXPECT_EQ(joinPath("", ""), "");
}

// Runs the test in a folder of its own and goes back to the test program's
// working folder afterwards.
class InTemporaryFolder : public ::testing::Test {
 protected:
  // The starting folder's descriptor is opened before chdir, so the destructor can return there
  // with fchdir without needing its path.
  InTemporaryFolder() : saved_(::open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(::chdir(folder_.c_str()), 0);
  }
  // The body runs before members are destroyed, so the process has left the temporary folder
  // before temp_ goes away.
  ~InTemporaryFolder() override {
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }

 private:
  // Declared before folder_, so it is built first and folder_ can be initialized from its path.
  TempFolder temp_{"ombrel-path"};

 protected:
  const std::string folder_ = temp_.path();

 private:
  int saved_;
};

TEST_F(InTemporaryFolder, AbsolutePathJoinsARelativePathToTheCurrentFolder) {
  const std::string here = fs::canonical(folder_).string();
  EXPECT_EQ(currentFolder().value(), here);
  // The trailing slash and .. are cleaned: a/../b/ becomes the folder plus /b.
  EXPECT_EQ(absolutePath("a/../b/").value(), here + "/b");
  EXPECT_EQ(absolutePath("").value(), here);
  EXPECT_EQ(absolutePath("/x//y/..").value(), "/x");
}

TEST_F(InTemporaryFolder, CurrentFolderThatWasRemovedFailsWithTheSystemsReason) {
  // Removing the current folder leaves the process in a folder with no path, so getwd fails with
  // ENOENT.
  fs::remove(folder_);
  auto folder = currentFolder();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "getwd: No such file or directory");
  EXPECT_FALSE(absolutePath("relative"));
  // An absolute path needs no current folder, so it still succeeds.
  EXPECT_EQ(absolutePath("/still/fine").value(), "/still/fine");
}

}  // namespace
}  // namespace ombrel
