// A file compiled into the program: its name (relative path) and its bytes,
// which live for the whole run. Tables of them are made by cmake/embed.cmake.
#pragma once

#include <cstddef>
#include <string_view>

namespace ombrel {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

}  // namespace ombrel
