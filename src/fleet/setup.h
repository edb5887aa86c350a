// The fleet's side of the setup dialog: the label cleaning that adding uses,
// and the unauthenticated probe that tells whether a Pi-hole v6 answers at an
// address and whether it needs a password (used by adding and by the network
// scan). `Setup`, `Add`, `Remove`, `lockMutation` and `save` of `Fleet` live
// in setup.cpp; their contracts are in fleet.h.
//
// Both functions keep no state and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"

namespace ombrel {

// How long a change waits for the mutation slot, and how long an add may then
// spend on the network (resolution, probe, login and check read).
inline constexpr std::chrono::seconds kMutationWait{30};
inline constexpr std::chrono::seconds kAddWorkingTime{25};
// How long a removed Pi-hole's logout may take.
inline constexpr std::chrono::seconds kRemoveLogoutTime{2};
// The longest password an add accepts, in bytes.
inline constexpr std::size_t kMaxPasswordBytes = 4096;
// The longest answer body the probe reads, in bytes.
inline constexpr std::size_t kProbeMaxBodyBytes = 4096;
// Characters a cleaned label keeps at most.
inline constexpr std::size_t kMaxLabelCharacters = 40;

// Gives a taken slot back when it goes out of scope: the mutation slot of an
// add or a remove, the scan slot of a scan.
class SlotRelease {
 public:
  explicit SlotRelease(Slot& slot) : slot_(slot) {}
  ~SlotRelease() { slot_.release(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  Slot& slot_;
};

// `text` trimmed of white space, with only letters, decimal digits, space,
// "." and "-" kept (a byte that is not UTF-8 is dropped), at most 40 of them,
// trimmed again.
std::string fleetCleanLabel(std::string_view text);

// GET scheme://address/api/auth without a session or headers of its own, over
// a client built like every Pi-hole client (local addresses only, 6 seconds,
// no redirects) for `serverName`. Returns {needs_password, totp}; errors: "not
// a Pi-hole v6 endpoint" (a status other than 200 and 401, or no `session`
// object), "invalid probe response" (over 4096 bytes, or not a JSON object),
// or the transport's error.
Result<json::object> fleetProbeWithName(const ContextPtr& ctx, std::string_view address,
                                        std::string_view scheme, std::string_view serverName);

}  // namespace ombrel
