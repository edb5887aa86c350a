/*
 * Works out where the settings, hosts and traffic files live, and cleans paths as text only, so
 * the file system is never consulted and links are not followed. resolvePaths fills each empty
 * field of the options. The settings folder comes from userConfigDir, or from the older folder
 * while that still holds a hosts file. That folder is then made absolute against the working
 * folder, and the two file paths are derived inside it. cleanPath does the text work behind
 * joinPath and absolutePath.
 */
#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/platform.h"

namespace ombrel {

namespace {

constexpr std::string_view kSettingsFolder = "ombrel";
constexpr std::string_view kOlderSettingsFolder = "tarvolin";
constexpr std::string_view kHostsFile = "hosts.json";
constexpr std::string_view kTrafficFile = "traffic.json";

// The folder that held the settings before they moved to "ombrel".
std::string olderSettingsFolder() {
  std::string parent = env("XDG_CONFIG_HOME", "");
  // With XDG_CONFIG_HOME, HOME and USERPROFILE all unset or empty, the parent cleans to ".config",
  // relative to the working folder.
  if (parent.empty()) parent = joinPath(env("HOME", env("USERPROFILE", ".")), ".config");
  return joinPath(parent, kOlderSettingsFolder);
}

Result<std::string> currentFolder() {
  char buffer[PATH_MAX];
  // getcwd fails, for example with ERANGE, when the working folder's path does not fit in PATH_MAX
  // bytes.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return fail(Error::fromErrno(errno, "getwd"));
  return std::string(buffer);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer be taken back
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  // Example: "a/./b/../../../c" gives "a", then "a/b", then "a", then "", then ".." (dotdot
  // becomes 2), then "../c". With a root, "/../x" gives "/x", because ".." cannot climb above "/".
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // Only a relative path that cancels itself out, such as "a/..", leaves nothing here.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Both empty gives "" rather than "."; a name that starts with "/" is still appended, so "a" and
  // "/b" give "a/b".
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  auto cwd = currentFolder();
  if (!cwd) return fail(cwd.error());
  return joinPath(*cwd, path);
}

bool isFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Status resolvePaths(options& o) {
  if (o.configDir.empty()) {
    auto base = userConfigDir();
    if (!base) return fail(Error::wrap("find your settings folder: ", base.error()));
    o.configDir = joinPath(*base, kSettingsFolder);
    // The older folder takes over only while it holds a hosts file, whatever
    // the new folder holds; nothing is copied.
    std::string older = olderSettingsFolder();
    // A hosts path given explicitly keeps the new folder, even when the older one has a hosts
    // file.
    if (o.hosts.empty() && isFile(joinPath(older, kHostsFile))) o.configDir = older;
  }
  auto absolute = absolutePath(o.configDir);
  if (!absolute) return fail(absolute.error());
  o.configDir = *absolute;
  // Explicit hosts and traffic paths stay as given, even when relative; only the derived ones sit
  // in the absolute folder.
  if (o.hosts.empty()) o.hosts = joinPath(o.configDir, kHostsFile);
  if (o.traffic.empty()) o.traffic = joinPath(o.configDir, kTrafficFile);
  return {};
}

}  // namespace ombrel
