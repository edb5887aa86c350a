// What the setup, scan and poll-loop tests reach inside a Fleet: they hold
// its mutation and scan slots as a running change or scan would, wait for the
// mutation slot the way an add or a remove does, and see whether a wake
// request is pending (a poll then follows the one running).
#pragma once

#include "fleet/fleet.h"

namespace ombrel {

struct FleetSetupTestAccess {
  static bool holdMutation(Fleet& fleet) { return fleet.mutation_.tryAcquire(); }
  static void releaseMutation(Fleet& fleet) { fleet.mutation_.release(); }
  static bool holdScan(Fleet& fleet) { return fleet.scan_.tryAcquire(); }
  static void releaseScan(Fleet& fleet) { fleet.scan_.release(); }
  static Status lockMutation(Fleet& fleet, const ContextPtr& ctx) {
    return fleet.lockMutation(ctx);
  }
  static bool wakePending(const Fleet& fleet) { return fleet.wake_.load(); }
};

}  // namespace ombrel
