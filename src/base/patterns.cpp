/*
 * Compiles the dashboard's regular expressions once into a function-local static and returns that
 * same read-only set to every caller.
 */
#include "base/patterns.h"

namespace ombrel {

const PackagePatterns& patterns() {
  // The patterns are listed in the order of PackagePatterns' members, which is the order they are
  // assigned in.
  static const PackagePatterns compiled{
      RE2(R"(^[A-Za-z0-9_][A-Za-z0-9_.@:\[\]-]*$)"),
      RE2(R"(^[0-9a-f]{2}(:[0-9a-f]{2}){5}$)"),
      RE2(R"([^A-Za-z0-9 ._-])"),
      RE2(R"(^[A-Za-z0-9][A-Za-z0-9._:-]*$)"),
      RE2(R"(^[A-Za-z0-9][A-Za-z0-9._ -]*$)"),
      RE2(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,6})?(Z|[+-][0-9]{2}:[0-9]{2})$)"),
  };
  return compiled;
}

}  // namespace ombrel
