/*
 * Answers that differ by platform, chosen at compile time. On Apple systems the settings parent is
 * HOME's Library/Application Support and "open" opens URLs; elsewhere it is XDG_CONFIG_HOME, else
 * HOME's .config, and "xdg-open" opens URLs.
 */
#include "app/platform.h"

#include <cstdlib>

namespace ombrel {

namespace {

// The value of `name`, or empty when it is unset.
std::string_view envValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset, so an empty XDG_CONFIG_HOME falls back to
  // HOME.
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

#ifdef __APPLE__

std::string_view openURLCommand() {
  return "open";
}

Result<std::string> userConfigDir() {
  std::string_view home = envValue("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
}

#else

std::string_view openURLCommand() {
  return "xdg-open";
}

Result<std::string> userConfigDir() {
  if (std::string_view xdg = envValue("XDG_CONFIG_HOME"); !xdg.empty()) return std::string(xdg);
  std::string_view home = envValue("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home) + "/.config";
}

#endif

}  // namespace ombrel
