#include "server/paths.h"

#include <sys/stat.h>

#include "base/env.h"
#include "base/path.h"
#include "server/platform.h"

namespace ombrel {

namespace {

constexpr std::string_view kSettingsFolder = "ombrel";
constexpr std::string_view kOlderSettingsFolder = "tarvolin";
constexpr std::string_view kHostsFile = "hosts.json";
constexpr std::string_view kTrafficFile = "traffic.json";

// The folder that held the settings before they moved to "ombrel".
std::string olderSettingsFolder() {
  std::string parent = env("XDG_CONFIG_HOME", "");
  if (parent.empty()) parent = joinPath(env("HOME", env("USERPROFILE", ".")), ".config");
  return joinPath(parent, kOlderSettingsFolder);
}

}  // namespace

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
    if (o.hosts.empty() && isFile(joinPath(older, kHostsFile))) o.configDir = older;
  }
  auto absolute = absolutePath(o.configDir);
  if (!absolute) return fail(absolute.error());
  o.configDir = *absolute;
  if (o.hosts.empty()) o.hosts = joinPath(o.configDir, kHostsFile);
  if (o.traffic.empty()) o.traffic = joinPath(o.configDir, kTrafficFile);
  return {};
}

}  // namespace ombrel
