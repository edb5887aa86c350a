#include "server/platform.h"

#include <sys/resource.h>

#ifdef OMBREL_JEMALLOC
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef __APPLE__
#include <limits.h>

#include <algorithm>
#endif

#include "base/env.h"

#ifdef OMBREL_JEMALLOC
// Read by jemalloc before the first allocation. Two arenas for the whole
// process, whose threads take most of their allocations from caches of their
// own; a page that has stayed free for a second goes back to the system.
const char* malloc_conf = "narenas:2,dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

namespace ombrel {

#ifdef __APPLE__

std::string_view openURLCommand() {
  return "open";
}

Result<std::string> userConfigDir() {
  const std::string home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Library/Application Support";
}

#else

std::string_view openURLCommand() {
  return "xdg-open";
}

Result<std::string> userConfigDir() {
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/.config";
}

#endif

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void releaseFreeMemory() {
#ifdef OMBREL_JEMALLOC
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  ::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace ombrel
