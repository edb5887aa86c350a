// Test helper: body bytes in which any misplaced, missing or repeated stretch
// shows, for tests that check that a body arrived whole and in order.
#pragma once

#include <cstddef>
#include <string>

namespace ombrel {

inline std::string bodyPattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

}  // namespace ombrel
