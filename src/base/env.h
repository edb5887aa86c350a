// The environment as the program reads it: a variable that is set but empty
// counts as unset.
//
// Reads the process environment with getenv: safe while no thread changes
// the environment.
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// The environment variable `name` when it is set and not empty, else `fallback`.
std::string env(const char* name, std::string_view fallback = {});

}  // namespace ombrel
