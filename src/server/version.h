// The program's version: printed by --version, shown in the usage text and
// the ready line, and sent in the X-Ombrel header of every answer.
#pragma once

#include <string_view>

namespace ombrel {

inline constexpr std::string_view appVersion = "0.2.0-preview.3";

}  // namespace ombrel
