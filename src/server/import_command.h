// The `import-nlbwmon` command: converts an nlbwmon export (a file, or
// standard input for "-") with an optional labels file into a traffic
// snapshot and either replaces the traffic file with it atomically or prints
// it. It starts no server, reads no environment variable, writes no log.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace ombrel {

// Runs the command with the arguments after `import-nlbwmon`. Returns
// nothing on success, the help-requested error after a help request (the
// usage is on `err`), or an error whose text is the sentence for the user.
// Reads standard input when the input is "-".
Status importNLBW(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace ombrel
