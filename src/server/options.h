// The server's command line and its TARVOLIN_ environment variables, read into
// one `options` record and checked before anything else of the server runs.
// A command-line option wins over its environment variable, which wins over
// the built-in default; TARVOLIN_PORT and TARVOLIN_POLL_S are checked first,
// so a bad value fails even with --help or --version.
// Reads the environment; call from one thread while nothing changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

struct options {
  bool demo = false;
  bool open = false;
  bool showVersion = false;
  std::string bind;
  std::string configDir;  // empty: the default settings folder
  std::string hosts;      // empty: hosts.json in the settings folder
  std::string traffic;    // empty: traffic.json in the settings folder
  std::int64_t port = 0;
  std::chrono::nanoseconds poll{0};
};

// Reads `arguments` (those after the program name) and the environment into
// an `options` record. The parser's messages and the usage text go to
// `output`. A help request returns the parser's help-requested error
// (kHelpRequestedKind) after the usage was written; every other error is a
// plain message for the user. On an error the record is of no use.
Result<options> parseOptions(std::span<const std::string> arguments, std::ostream& output);

// Whether the server runs as a desktop application: always true in this build.
bool desktop();

}  // namespace ombrel
