// The settings folder, hosts file and traffic file of a server run, settled
// once at start. Nothing here touches the disk except `isFile` (and
// `resolvePaths` through it): no folder is made, nothing is copied. Reads the
// environment; call while nothing changes it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/options.h"

namespace ombrel {

// Fills the empty ones of `o.configDir`, `o.hosts` and `o.traffic`:
//   configDir: "ombrel" in the user's configuration folder, or the older
//     folder "tarvolin" (in $XDG_CONFIG_HOME, else in .config under the home
//     folder) when no hosts path was given and it holds a regular hosts.json;
//     a given or chosen configDir is then made absolute;
//   hosts, traffic: configDir joined with "hosts.json" / "traffic.json";
//     given ones stay unchanged (relative ones too).
// Errors: "find your settings folder: <cause>" when configDir was empty and
// the configuration folder cannot be found; the current folder's error
// unchanged when a relative configDir cannot be made absolute.
Status resolvePaths(options& o);

// True when `path` names a regular file, following symbolic links; false when
// it is missing, cannot be examined or is of any other kind.
bool isFile(const std::string& path);

}  // namespace ombrel
