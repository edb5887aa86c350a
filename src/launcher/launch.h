// The launcher's work: find ombrel-server beside the launcher's own real path
// and run it with the launcher's arguments, in the foreground (same three
// streams, waited for) or detached (streams on /dev/null, never waited for).
// The child inherits the environment, working folder and process group.
// One thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace ombrel {

// The launcher's own path as the system reports it (/proc/self/exe on
// Linux): a relative one joined to `startFolder` (the working folder at the
// launcher's start, or the error of finding it), then with symbolic links
// resolved where that succeeds. Error "cannot find executable path" when the
// system reports none.
Result<std::string> launcherPath(const Result<std::string>& startFolder);

// The server's path: "ombrel-server" in the folder of `launcher`.
std::string serverPathBeside(std::string_view launcher);

// wait true: runs `program` with `args` and `streams` and waits; the error is
// the process runner's (start error, exit status above 0, or signal).
// wait false: starts it detached and returns at once; the error is only the
// start error.
Status launch(const std::string& program, const std::vector<std::string>& args, bool wait,
              ProcessStreams streams);

}  // namespace ombrel
