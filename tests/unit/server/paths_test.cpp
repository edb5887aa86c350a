/*
 * Checks resolvePaths, which fills configDir, hosts and traffic in an options value in place from
 * HOME, XDG_CONFIG_HOME and the current folder, and isFile, which tells regular files apart.
 * Without a given folder, the config root is XDG_CONFIG_HOME when it is non-empty, else
 * HOME/.config. The tarvolin folder under that root is chosen when it holds a regular hosts.json;
 * otherwise ombrel is used. Given hosts and traffic paths are kept as written, while a given
 * configDir is made absolute and normalized. Each ResolvePathsTest points HOME at a fresh folder
 * inside its own TempFolder.
 */
#include "server/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"
#include "unit/base/scoped_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so any nested path can be written in one call; the content is
// a minimal JSON object.
void writeFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "{}";
}

// Keeps the working folder of the test program.
class ScopedWorkingFolder {
 public:
  // Keeps an open descriptor to the current folder rather than its path. That lets fchdir return
  // to it on destruction even after the test moved into a folder that was then removed.
  ScopedWorkingFolder() : saved_(::open(".", O_RDONLY | O_DIRECTORY)) {}
  ~ScopedWorkingFolder() {
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

class ResolvePathsTest : public ::testing::Test {
 protected:
  // HOME is a fresh folder inside tmp_, so every default path lands in the test's temporary area.
  ResolvePathsTest() {
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_);
  }

  // resolvePaths changes o in place, and the returned copy is what tests inspect. A failure is
  // reported without stopping the test.
  options resolved(options o) {
    auto got = resolvePaths(o);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return o;
  }

  TempFolder tmp_;
  ScopedEnv env_{"HOME", "XDG_CONFIG_HOME", "USERPROFILE"};
  std::string home_;
};

// With nothing given and no XDG_CONFIG_HOME, everything lands in HOME/.config/ombrel. Resolving
// only computes paths and creates no folder.
TEST_F(ResolvePathsTest, DefaultsIntoOmbrelFolderUnderDotConfig) {
  options o = resolved({});
  EXPECT_EQ(o.configDir, home_ + "/.config/ombrel");
  EXPECT_EQ(o.hosts, home_ + "/.config/ombrel/hosts.json");
  EXPECT_EQ(o.traffic, home_ + "/.config/ombrel/traffic.json");
  EXPECT_FALSE(fs::exists(o.configDir)) << "nothing is created";
}

// A HOME with doubled slashes, a dot part and a trailing slash is normalized before .config/ombrel
// is appended.
TEST_F(ResolvePathsTest, HomeIsCleaned) {
  env_.set("HOME", tmp_.path() + "//home/./");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/ombrel");
}

// A regular hosts.json in the tarvolin folder selects that folder, even when the ombrel folder has
// one too; traffic follows the chosen folder.
TEST_F(ResolvePathsTest, OlderFolderWithHostsFileWinsEvenOverOmbrelHostsFile) {
  writeFile(home_ + "/.config/tarvolin/hosts.json");
  writeFile(home_ + "/.config/ombrel/hosts.json");
  options o = resolved({});
  EXPECT_EQ(o.configDir, home_ + "/.config/tarvolin");
  EXPECT_EQ(o.hosts, home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(o.traffic, home_ + "/.config/tarvolin/traffic.json");
}

// Only hosts.json decides; a tarvolin folder holding just traffic.json is passed over.
TEST_F(ResolvePathsTest, OlderFolderWithoutHostsFileIsNotUsed) {
  fs::create_directories(home_ + "/.config/tarvolin");
  writeFile(home_ + "/.config/tarvolin/traffic.json");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/ombrel");
}

// When XDG_CONFIG_HOME is set, only folders under it are considered. A tarvolin folder under
// HOME/.config is ignored, while one under the XDG folder is chosen.
TEST_F(ResolvePathsTest, XdgConfigHomeHoldsBothFoldersAndHidesTheHomeOne) {
  const std::string xdg = tmp_ / "xdg";
  env_.set("XDG_CONFIG_HOME", xdg);
  writeFile(home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(resolved({}).configDir, xdg + "/ombrel");

  writeFile(xdg + "/tarvolin/hosts.json");
  options o = resolved({});
  EXPECT_EQ(o.configDir, xdg + "/tarvolin");
  EXPECT_EQ(o.hosts, xdg + "/tarvolin/hosts.json");
}

// An empty XDG_CONFIG_HOME falls back to HOME/.config, where the tarvolin folder is then found.
TEST_F(ResolvePathsTest, EmptyXdgConfigHomeCountsAsUnset) {
  env_.set("XDG_CONFIG_HOME", "");
  writeFile(home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/tarvolin");
}

// A folder named hosts.json is not a file, so it does not select the tarvolin folder.
TEST_F(ResolvePathsTest, HostsFileThatIsAFolderDoesNotSelectOlderFolder) {
  fs::create_directories(home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/ombrel");
}

// The link is followed, so one pointing at a regular file elsewhere counts as a hosts file.
TEST_F(ResolvePathsTest, SymbolicLinkToRegularFileSelectsOlderFolder) {
  writeFile(tmp_ / "elsewhere/real.json");
  fs::create_directories(home_ + "/.config/tarvolin");
  fs::create_symlink(tmp_ / "elsewhere/real.json", home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/tarvolin");
}

// A link whose target is missing does not count.
TEST_F(ResolvePathsTest, DanglingSymbolicLinkDoesNotSelectOlderFolder) {
  fs::create_directories(home_ + "/.config/tarvolin");
  fs::create_symlink(tmp_ / "missing.json", home_ + "/.config/tarvolin/hosts.json");
  EXPECT_EQ(resolved({}).configDir, home_ + "/.config/ombrel");
}

// A given hosts path stops the tarvolin search and is kept unnormalized. configDir and traffic
// still take the ombrel defaults.
TEST_F(ResolvePathsTest, GivenHostsPathTurnsOlderFolderTestOffAndStaysUnchanged) {
  writeFile(home_ + "/.config/tarvolin/hosts.json");
  options given;
  given.hosts = "rel/../hosts.json";
  options o = resolved(given);
  EXPECT_EQ(o.configDir, home_ + "/.config/ombrel");
  EXPECT_EQ(o.hosts, "rel/../hosts.json");
  EXPECT_EQ(o.traffic, home_ + "/.config/ombrel/traffic.json");
}

// A given traffic path is kept as written while hosts still defaults.
TEST_F(ResolvePathsTest, GivenTrafficPathStaysUnchangedWhileHostsDefaults) {
  options given;
  given.traffic = "./t.json";
  options o = resolved(given);
  EXPECT_EQ(o.hosts, home_ + "/.config/ombrel/hosts.json");
  EXPECT_EQ(o.traffic, "./t.json");
}

// A relative configDir is joined to the current folder and normalized, so a/../cfg/ becomes
// <cwd>/cfg; the expected prefix comes from getcwd itself.
TEST_F(ResolvePathsTest, RelativeConfigDirIsMadeAbsoluteAgainstCurrentFolder) {
  ScopedWorkingFolder keep;
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  options given;
  given.configDir = "a/../cfg/";
  options o = resolved(given);
  EXPECT_EQ(o.configDir, std::string(cwd) + "/cfg");
  EXPECT_EQ(o.hosts, std::string(cwd) + "/cfg/hosts.json");
  EXPECT_EQ(o.traffic, std::string(cwd) + "/cfg/traffic.json");
}

// An absolute configDir is only normalized: doubled slashes, the dot part and the trailing .. go,
// leaving /srv/ombrel.
TEST_F(ResolvePathsTest, AbsoluteConfigDirIsCleaned) {
  options given;
  given.configDir = "/srv//ombrel/./data/..";
  EXPECT_EQ(resolved(given).configDir, "/srv/ombrel");
}

// With configDir given, neither HOME nor the tarvolin folder under XDG_CONFIG_HOME is consulted.
TEST_F(ResolvePathsTest, GivenConfigDirNeedsNoHomeAndIgnoresOlderFolder) {
  const std::string xdg = tmp_ / "xdg";
  writeFile(xdg + "/tarvolin/hosts.json");
  env_.set("XDG_CONFIG_HOME", xdg);
  env_.unset("HOME");
  options given;
  given.configDir = tmp_ / "cfg";
  options o = resolved(given);
  EXPECT_EQ(o.configDir, tmp_ / "cfg");
  EXPECT_EQ(o.hosts, tmp_ / "cfg/hosts.json");
}

// Unset and empty HOME fail alike. The outer error wraps a cause whose text is the bare $HOME
// message.
TEST_F(ResolvePathsTest, MissingHomeFailsWithWrappedCause) {
  for (bool empty : {false, true}) {
    if (empty) {
      env_.set("HOME", "");
    } else {
      env_.unset("HOME");
    }
    env_.set("USERPROFILE", home_);  // not a home folder on this system
    options o;
    auto got = resolvePaths(o);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "find your settings folder: $HOME is not defined");
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->text(), "$HOME is not defined");
  }
}

// XDG_CONFIG_HOME alone is enough; HOME is needed only when the root falls back to HOME/.config.
TEST_F(ResolvePathsTest, XdgConfigHomeAloneIsEnough) {
  const std::string xdg = tmp_ / "xdg";
  env_.set("XDG_CONFIG_HOME", xdg);
  env_.unset("HOME");
  EXPECT_EQ(resolved({}).configDir, xdg + "/ombrel");
}

// After the current folder is removed, resolving a relative configDir fails with a not-exist error
// from getwd. ScopedWorkingFolder then returns the process to the saved folder.
TEST_F(ResolvePathsTest, VanishedCurrentFolderFailsRelativeConfigDir) {
  ScopedWorkingFolder keep;
  const std::string gone = tmp_ / "gone";
  fs::create_directories(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  options given;
  given.configDir = "cfg";
  auto got = resolvePaths(given);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().isNotExist()) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with("getwd: ")) << got.error().text();
}

// isFile is true for a regular file and for a link to one. Folders, links to folders, dangling
// links, missing paths, a path below a file, a FIFO, /dev/null and the empty path are all false.
TEST(IsFile, TrueOnlyForRegularFilesFollowingLinks) {
  TempFolder tmp;
  writeFile(tmp / "file");
  fs::create_directories(tmp / "folder");
  fs::create_symlink(tmp / "file", tmp / "link-to-file");
  fs::create_symlink(tmp / "folder", tmp / "link-to-folder");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(isFile(tmp / "file"));
  EXPECT_TRUE(isFile(tmp / "link-to-file"));
  EXPECT_FALSE(isFile(tmp / "folder"));
  EXPECT_FALSE(isFile(tmp / "link-to-folder"));
  EXPECT_FALSE(isFile(tmp / "dangling"));
  EXPECT_FALSE(isFile(tmp / "missing"));
  EXPECT_FALSE(isFile(tmp / "file/below"));
  EXPECT_FALSE(isFile(tmp / "fifo"));
  EXPECT_FALSE(isFile("/dev/null"));
  EXPECT_FALSE(isFile(""));
}

}  // namespace
}  // namespace ombrel
