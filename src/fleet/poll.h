// One poll of one Pi-hole: `snapshot` reads seven resources of its REST API
// in a fixed order (`snapshotEndpoints`) and turns them into the Pi-hole's
// host entry of the state document; when all seven succeed and the admin
// data is more than 5 minutes old, `readAdmin` refreshes it: the versions,
// the blocklists, the four allow and deny rule lists (the rules in force:
// one whose `enabled` is false is left out), the pending
// operating-system updates (over SSH) and the 13 app checks (`adminApps`)
// asked of the Pi-hole's own DNS service. A failing Pi-hole never fails the
// poll: its failure becomes the entry's `error` text.
//
// Locks: `snapshot` holds the host lock for the whole poll and logs a retired
// Pi-hole out before releasing it; `readAdmin` runs under that lock and
// writes the cache under `cacheMu`. Polls of different Pi-holes may run at
// once. Nothing here logs anything.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fleet/pihole_client.h"

namespace ombrel {

// Everything one Pi-hole's poll may take, waiting for its lock included.
inline constexpr std::chrono::seconds kPollBudget{45};
// Admin data older than this is refreshed by the next successful poll.
inline constexpr std::chrono::seconds kAdminMaxAge{300};
// The pending-updates command over SSH, and its time-out.
inline constexpr std::string_view kPendingUpdatesCommand =
    "apt list --upgradable 2>/dev/null | grep -c upgradable; stat -c %Y /var/lib/apt/lists";
inline constexpr std::chrono::seconds kPendingUpdatesTimeout{15};
// `admin_error` of an entry whose admin refresh failed.
inline constexpr std::string_view kAdminNotAvailable = "Admin details are not available yet.";

// One read of a poll: the entry's key, the path under /api, and what of the
// answer is kept.
struct SnapshotEndpoint {
  enum class Keep {
    kWhole,   // the whole answer object
    kMember,  // the member `member` as sent, null when absent
    kList,    // the member `member` when it is a list, else an empty list
  };
  std::string_view key;
  std::string_view path;
  Keep keep;
  std::string_view member;
};

inline constexpr std::array<SnapshotEndpoint, 7> snapshotEndpoints{{
    {"summary", "/stats/summary", SnapshotEndpoint::Keep::kWhole, ""},
    {"blocking", "/dns/blocking", SnapshotEndpoint::Keep::kMember, "blocking"},
    {"history", "/history", SnapshotEndpoint::Keep::kList, "history"},
    {"top_domains", "/stats/top_domains?count=8", SnapshotEndpoint::Keep::kList, "domains"},
    {"top_blocked", "/stats/top_domains?blocked=true&count=8", SnapshotEndpoint::Keep::kList,
     "domains"},
    {"top_clients", "/stats/top_clients?count=8", SnapshotEndpoint::Keep::kList, "clients"},
    {"upstreams", "/stats/upstreams", SnapshotEndpoint::Keep::kList, "upstreams"},
}};

// One app check: the label the page shows and the domain asked.
struct AdminApp {
  std::string_view label;
  std::string_view domain;
};

inline constexpr std::array<AdminApp, 13> adminApps{{
    {"YouTube", "www.youtube.com"},
    {"YouTube app", "youtubei.googleapis.com"},
    {"YouTube history", "s.youtube.com"},
    {"YouTube images", "i.ytimg.com"},
    {"X", "x.com"},
    {"X API", "api.x.com"},
    {"X links", "t.co"},
    {"X images", "pbs.twimg.com"},
    {"X video", "video.twimg.com"},
    {"Instagram", "www.instagram.com"},
    {"Instagram app", "i.instagram.com"},
    {"Instagram media", "scontent.cdninstagram.com"},
    {"Google Shopping ads", "www.googleadservices.com"},
}};

// The identity keys of a host entry (`id`, `label`, `ip`, `kind`, `ssh` and
// `os_upgrade`, the last two null when not set) and `ok` false.
json::object baseInfo(const pihole& host);

// Polls `host` within `ctx` and `pollBudget` (45 s unless the fleet was given
// another) and returns its host entry; never fails. Takes the host lock for
// the whole poll.
json::object snapshot(pihole& host, const ContextPtr& ctx,
                      Clock::duration pollBudget = kPollBudget);

// Refreshes the admin cache of `host`: the version object is stored as soon
// as it is read, the admin data and its time only when every read
// succeeded. Returns the first failed read's error. Under the host lock.
Status readAdmin(pihole& host, const ContextPtr& ctx);

// The `error` text of a failed poll: "auth: <message>", "HTTP <status>",
// "Pi-hole request timed out" or the generic sentence.
std::string fleetPollError(const Error& failure);

// The six-key version object of an /info/version answer.
json::object fleetVersionObject(const json::object& answer);

// `apt` from the pending-updates command's output: {pending, lists_at}, or
// null when the output does not begin with a decimal integer.
json::value fleetPendingUpdates(std::string_view output);

}  // namespace ombrel
