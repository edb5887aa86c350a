// The program's version: printed by --version, shown in the usage text and
// the ready line, and sent in the X-Ombrel header of every answer. It is the
// `version` of package.json, which the build passes as OMBREL_VERSION.
#pragma once

#include <string_view>

namespace ombrel {

inline constexpr std::string_view appVersion = OMBREL_VERSION;

}  // namespace ombrel
