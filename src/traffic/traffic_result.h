// The traffic result: the answer of GET /api/traffic. `TrafficSnapshot` reads
// the traffic file afresh on every call, validates it and sums it up for the
// page: a status (ok, stale, unavailable, error, demo), a sentence for the
// user, the snapshot's texts and times, the totals and the devices (with their
// `id`, which the web server removes). It never fails: every problem becomes a
// status and a message. In demo mode it returns made-up devices and touches no
// file. Nothing is cached and nothing is shared, so any number of requests may
// call it at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "traffic/snapshot.h"

namespace ombrel {

inline constexpr std::size_t kTrafficFileMaxBytes = 1048576;

// The traffic result of the file at `path` (or the demo result) at `now`: an
// object of status, message, source, scope, observed_at, period_start,
// period_end, totals and devices.
json::value TrafficSnapshot(const std::string& path, bool demo,
                            std::chrono::system_clock::time_point now);

// The file's bytes, at most 1048576 of them. The path is followed through
// symbolic links; the open never waits, even on a named pipe. Errors: the
// system's ENOENT error itself when the file does not exist (`isNotExist`),
// else one whose text is the reason for the user.
Result<std::string> readTrafficFile(const std::string& path);

// The error to pass on for a failed status or open with errno `err`: the
// system's ENOENT error itself, or a sentence for lack of permission or any
// other cause. The system's own text is never passed on.
Error trafficFileError(int err);

// A traffic result with `status` and `message` and, when `snapshot` is given,
// its texts and times; for ok, stale and demo also its devices and totals,
// the totals taken from the snapshot's sums: the devices are passed on unread.
json::value trafficResult(std::string_view status, std::string_view message,
                          const NormalisedSnapshot* snapshot);

// The age text of an age above 300 seconds: "%d min", "%d h" (below 48 hours)
// or "%d days", each truncated.
std::string trafficAge(std::chrono::microseconds age);

// The demo result at `now`: ten made-up devices in 192.0.2.0/24, status demo.
json::value demoTraffic(std::chrono::system_clock::time_point now);

}  // namespace ombrel
