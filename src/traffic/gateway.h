// Where router discovery finds the machine's default gateway. Two pure parsers
// read the two platform sources: the output of macOS `/sbin/route -n get
// default` and the text of Linux's routing table /proc/net/route.
// `systemRouterGateway` reads the source of the platform it was built for
// (chosen at compile time) and keeps the lister's contract: at most one
// address, one that passes the router address rule, and a failure of any kind
// means no address rather than an error.
//
// Nothing here keeps state; every function may run on any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ombrel {

// The most bytes of route output that are kept.
inline constexpr std::size_t kRouteOutputLimit = 65536;

// Collects the route command's standard output, at most kRouteOutputLimit bytes.
struct routerLimitedBuffer {
  std::string data;

  // Appends `chunk` while the total stays within the limit; otherwise keeps
  // nothing of it and fails with "route output is too large".
  Status Write(std::string_view chunk);
};

// Runs `program` with `args` within 3 seconds of now (it is killed when they
// pass or `ctx` ends), without standard input and with standard error thrown
// away. Returns its standard output (at most kRouteOutputLimit bytes), or the
// run's error.
Result<std::string> routerCommand(const ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args);

// Reads the output of `route -n get default`: the first line of exactly the
// two fields "gateway:" and an address that passes the router address rule.
// Returns that address in canonical form, or nothing.
std::optional<std::string> routerGatewayFromRouteOutput(std::string_view output);

// Reads the text of /proc/net/route: the first default route (destination and
// mask 00000000, the RTF_GATEWAY flag set) whose gateway, eight hex digits in
// little-endian byte order, passes the router address rule. Returns that
// address in canonical form, or nothing.
std::optional<std::string> routerGatewayFromRouteTable(std::string_view table);

// The default gateway of this machine by its platform's source, or nothing
// when there is none or the source cannot be read.
std::optional<std::string> systemRouterGateway(const ContextPtr& ctx);

}  // namespace ombrel
