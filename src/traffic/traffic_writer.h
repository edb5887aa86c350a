// The atomic writer of the traffic file. `WriteTrafficAtomic` encodes a
// snapshot document compactly (sorted member names, no newline at the end),
// refuses what the traffic file's reader would reject, and replaces the file
// in one rename of a temporary file ".traffic-*.tmp" (mode 0600) made in the
// target's folder, so that a reader sees the old file or the new one whole.
// It creates no folder and takes no lock: of two writers, the last rename wins.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace ombrel {

// Writes `document` to `path`. On failure the file at `path` is as it was and
// no temporary file is left; the error text is a sentence for the user (or the
// validation's message) and names neither the path nor the system's cause.
Status WriteTrafficAtomic(const std::string& path, const json::value& document);

}  // namespace ombrel
