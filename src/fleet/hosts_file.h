// The hosts file `hosts.json`: the Pi-holes the dashboard watches, in the
// order they are polled and shown. This file holds one host's settings
// (`hostConfig`), the guarded read of the file, the checks and defaults that
// loading applies, and the encoding that saving writes.
//
// The file is one object whose member `hosts` lists host records; at most
// 1 MiB and 128 records. Member names match fields without regard to case;
// members without a field are ignored; a value of the wrong JSON type fails
// the whole file. Loading never rewrites the file.
//
// All functions are pure apart from the file read, and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ombrel {

inline constexpr std::size_t kMaxHostsFileBytes = 1048576;
inline constexpr std::size_t kMaxFleetHosts = 128;

// One Pi-hole's settings. After loading, `ip` is normalised and every default
// is filled in (`auth` and `os_upgrade` are then always present).
struct hostConfig {
  std::string id;
  std::string label;
  std::string ip;
  std::string kind;
  std::optional<std::string> ssh;
  std::optional<json::object> auth;
  std::optional<bool> os_upgrade;
  std::string scheme;
  std::string tls_server_name;
};

// The file's bytes, or the error of the step that failed (a missing file
// gives the system's ENOENT error, see Error::isNotExist).
Result<std::string> readFleetConfig(const std::string& path);

// Nothing, or the first problem of the TLS server name, `auth` or `ssh`.
Status validateHostAuth(const hostConfig& host);

// Decodes host records (the value of `hosts`, or the demo fixture's list)
// and applies the per-host checks and defaults in list order.
Result<std::vector<hostConfig>> loadHostRecords(const json::value& records);

// The loading half of NewFleet: the hosts file at `path` (a missing file is an
// empty list), or in demo mode the demo fixture's hosts.
Result<std::vector<hostConfig>> loadFleetHosts(const std::string& path, bool demo);

// The text that saving writes: {"hosts": [...]} with each record's members in
// field order (`scheme` and `tls_server_name` left out when empty, `auth`
// members sorted), two-space indentation and a final line feed.
std::string encodeHostsFile(const std::vector<hostConfig>& hosts);

}  // namespace ombrel
