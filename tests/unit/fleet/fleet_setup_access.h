// What the setup and scan tests reach inside a Fleet: they hold its mutation
// and scan slots as a running change or scan would, and wait for the
// mutation slot the way an add or a remove does.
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
};

}  // namespace ombrel
