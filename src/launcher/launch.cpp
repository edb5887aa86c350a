/*
 * Finds the launcher's own executable, names the server beside it and starts that server.
 * launcherPath turns the system-reported path into a resolved one, serverPathBeside swaps the file
 * name, and launch either waits on the child with the given streams or detaches it.
 */
#include "launcher/launch.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "base/context.h"

namespace ombrel {

namespace {

constexpr std::string_view kServerProgram = "ombrel-server";

// The executable path as the system reports it, or empty.
std::string reportedExecutablePath() {
#ifdef __APPLE__
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  // A nonzero result means the buffer was too small, and the path then counts as not found.
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  return buffer;
#else
  char buffer[PATH_MAX];
  // readlink adds no ending NUL, so the length n is used; an n that fills the buffer may be a
  // cut-off path and is refused.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
#endif
}

}  // namespace

Result<std::string> launcherPath(const Result<std::string>& startFolder) {
  std::string path = reportedExecutablePath();
  if (path.empty()) return fail("cannot find executable path");
  if (path[0] != '/') {
    if (!startFolder) return fail(startFolder.error());
    // Joined without lexical cleaning: a ".." after a symbolic link is left
    // for realpath to resolve as the system does.
    if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
    path = *startFolder + "/" + path;
  }
  char resolved[PATH_MAX];
  // When realpath fails, the joined path is returned unresolved.
  if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  return path;
}

std::string serverPathBeside(std::string_view launcher) {
  return (std::filesystem::path(launcher).parent_path() / kServerProgram).string();
}

Status launch(const std::string& program, const std::vector<std::string>& args, bool wait,
              ProcessStreams streams) {
  ProcessCommand command{program, args};
  // The wait has no deadline: it lasts as long as the child runs.
  if (wait) return runWithStreams(Context::background(), command, streams);
  return startDetached(command);
}

}  // namespace ombrel
