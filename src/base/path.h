// Paths as text: lexical cleaning and joining with "/" as the separator, and
// the current folder. Only `currentFolder` and `absolutePath` ask the system
// anything; the other functions look at the text alone, so a ".." that
// follows a symbolic link is taken back lexically.
//
// All functions are thread-safe; the two that read the current folder see
// whatever another thread last changed it to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// `path` cleaned lexically: repeated separators, "." elements and trailing
// separators removed, ".." resolved against the element before it (dropped
// at the root); "." for an empty result.
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned; an empty part is left out,
// and two empty parts give "".
std::string joinPath(std::string_view dir, std::string_view name);

// The current folder. Error: the system's, as "getwd: <cause>".
Result<std::string> currentFolder();

// `path` cleaned when absolute, else joined to the current folder. Fails with
// the system's error when the current folder cannot be found.
Result<std::string> absolutePath(std::string_view path);

}  // namespace ombrel
