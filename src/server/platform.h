// What the server takes from the operating system: the program that opens a
// URL or file in the user's default browser, the user's configuration folder,
// the open-file limit, and a way to hand freed memory back. Linux and macOS differ only here,
// chosen at compile time. Reads the environment; thread-safe while nothing
// changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// The opener, looked up on PATH: "xdg-open" on Linux, "open" on macOS.
std::string_view openURLCommand();

// The user's configuration folder: on Linux $XDG_CONFIG_HOME when set and not
// empty, else $HOME/.config; on macOS $HOME/Library/Application Support.
// Error "$HOME is not defined" when HOME is needed and unset or empty.
Result<std::string> userConfigDir();

// Raises the process's soft limit of open files to its hard limit (on macOS
// at most OPEN_MAX, above which the system refuses it), so that a few
// thousand idle connections do not use up the common soft limit of 1024.
// Returns the soft limit in effect afterwards, raised or not.
std::uint64_t raiseOpenFileLimit();

// Hands the memory the allocator holds free back to the system at once. The
// server's jemalloc would hand back a page a second after it was freed, at
// its next allocation or free; without it (builds with the sanitizers),
// glibc's allocator keeps what a burst of requests freed in each thread's
// arena for good. Elsewhere this does nothing.
void releaseFreeMemory();

}  // namespace ombrel
