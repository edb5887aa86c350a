#include "server/platform.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/env.h"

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

void releaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace ombrel
