#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace ombrel {

std::string cleanPath(std::string_view path) {
  // The standard's normal form differs from a clean path only in keeping a
  // trailing separator ("a/b/", "a/." as "a/") and in leaving "" empty.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

Result<std::string> currentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return fail(Error::fromErrno(errno, "getwd"));
  return std::string(buffer);
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  auto cwd = currentFolder();
  if (!cwd) return fail(cwd.error());
  return joinPath(*cwd, path);
}

}  // namespace ombrel
