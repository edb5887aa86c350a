// The demo fixture: the made-up fleet that demo mode serves instead of real
// Pi-holes (four hosts with their host entries, admin data and a scan answer),
// compiled into the program from demo_fixture.json (tools/gen_demo_fixture.mjs).
// Host entries and admin data leave here with their times moved forward so
// that the fixture's reference time `at` lands on the current ten-minute
// boundary: the made-up day of history ends now.
//
// The fixture is parsed once, on first use, and only read from then on; every
// call returns a copy the caller owns and may change, so any number of
// threads may call these functions at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace ombrel {

struct fleetDemoData {
  double at;            // the reference time: Unix seconds, a multiple of 600
  json::array configs;  // the demo hosts as host-file records, in display order
  json::object state;   // host id -> host entry
  json::object admin;   // host id -> admin data (with `version` and `at`)
  json::object scan;    // the answer of a demo network scan
};

// Reads the built-in fixture. The fixture always reads; when it does not, the
// program stops with "invalid built-in demo fixture" on standard error.
fleetDemoData readFleetDemo();

// Adds `shift` seconds, in place, to every number held by a member named
// `at`, `lists_at`, `polled_at`, `timestamp`, `last_update` or
// `date_updated`, at any depth of objects and lists. Such a member whose
// value is not a number is left as it is and not looked into.
void shiftDemoTimes(json::value& v, double shift);

// The start of the ten-minute period that holds `now`, in Unix seconds: the
// demo answers of one period are the same, `polled_at` aside.
std::int64_t demoPeriodStart(std::chrono::system_clock::time_point now);

// The fixture's host entry for `hostId`, its times moved to the ten-minute
// boundary of `now`, with `polled_at` set to `now` (Unix seconds with a
// millisecond fraction). An id the fixture does not hold gives an object
// holding only `polled_at`.
json::value demoSnapshot(std::chrono::system_clock::time_point now, std::string_view hostId);

// The fixture's admin data for `hostId` (already holding `version` and `at`),
// its times moved to the ten-minute boundary of `now`. An id the fixture does
// not hold gives an empty object.
json::value demoAdmin(std::chrono::system_clock::time_point now, std::string_view hostId);

}  // namespace ombrel
