/*
 * Gives a set but empty variable the same result as an unset one: the fallback.
 */
#include "base/env.h"

#include <cstdlib>

namespace ombrel {

std::string env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace ombrel
