// The system resolver: forward look-ups of both address families and reverse
// look-ups. Each look-up runs on a helper thread of its own, so the caller's
// wait ends when its context ends; the look-up then finishes by itself and its
// answer is dropped.
//
// Thread-safe; look-ups are independent of each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/ip.h"

namespace ombrel {

// The addresses of `name`, IPv4 and IPv6, in the resolver's order without
// repeats; nothing when the look-up fails or `ctx` ends first.
std::optional<std::vector<IPAddress>> systemLookUp(const ContextPtr& ctx, std::string_view name);

// The first name of a reverse look-up of `ip`, as the resolver gives it
// (a trailing dot included); nothing when there is none or `ctx` ends first.
std::optional<std::string> systemReverseName(const ContextPtr& ctx, const IPAddress& ip);

}  // namespace ombrel
