// The DNS test of the app checks: asks one Pi-hole's own DNS service (its
// first local address, port 53) for the IPv4 addresses of one domain and says
// whether the Pi-hole blocks it.
//
// `fleetDNS` never fails and logs nothing; it keeps no state, so any number
// of calls may run at once, each with its own DNS client. One call takes at
// most 2 seconds, the resolution of the Pi-hole's host name included.
// `fleetDNSTests` runs several such tests at once on the calling thread, so
// the app checks of a Pi-hole cost no thread of their own.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace ombrel {

// The outcome of one DNS test, stored unchanged in an app-check row.
struct FleetDNSResult {
  json::value
      answer;  // the first address's text, "" for no address or NXDOMAIN, null without result
  json::value
      blocked;  // true for "0.0.0.0", no address or NXDOMAIN; false for another address; null
};

// Tests `domain` (passed unchanged) against the Pi-hole at `server` (its `ip`
// address text; a port in it is ignored). Asks only A records, with no search
// list and no hosts file, over UDP (TCP when the answer is truncated), of the
// first address that `fleetResolve` gives for the host, on port 53, within 2
// seconds and `ctx`. A bad address text, a host that does not resolve to a
// local address, a time-out, a refusal or a server failure give (null, null).
FleetDNSResult fleetDNS(const ContextPtr& ctx, std::string_view server, std::string_view domain);

// The tests of every domain against the Pi-hole at `server`, all at once,
// each as `fleetDNS` tests it: one DNS client of their own asks for every
// domain at once, all within the same 2 seconds and `ctx`, the host resolved
// once for them all. Returns the results in the order of `domains`.
std::vector<FleetDNSResult> fleetDNSTests(const ContextPtr& ctx, std::string_view server,
                                          std::span<const std::string_view> domains);

}  // namespace ombrel
