/*
 * Parses the embedded demo fixture once into a static fleetDemoData and hands out copies of its
 * entries with their time members moved forward. The shift is the start of the current ten-minute
 * period minus the fixture's `at`, so answers change only once per period, a snapshot's
 * `polled_at` aside. A fixture that fails to parse, or lacks a required member of the right type,
 * aborts the program.
 */
#include "fleet/demo.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/embedded.h"

namespace ombrel {

// Made by the build from demo_fixture.json: one entry.
extern const EmbeddedFile demoFixtureFiles[];
extern const std::size_t demoFixtureFiles_count;

namespace {

constexpr std::int64_t kDemoPeriodSeconds = 600;

constexpr std::array<std::string_view, 6> kDemoTimeKeys = {
    "at", "lists_at", "polled_at", "timestamp", "last_update", "date_updated"};

[[noreturn]] void invalidFixture() {
  std::fputs("invalid built-in demo fixture\n", stderr);
  std::abort();
}

// Integer and floating JSON numbers alike become a double; any other value is no number.
std::optional<double> demoNumber(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

bool isDemoTimeKey(std::string_view key) {
  for (auto k : kDemoTimeKeys) {
    if (k == key) return true;
  }
  return false;
}

fleetDemoData parseFleetDemo() {
  if (demoFixtureFiles_count < 1) invalidFixture();
  auto parsed = parseJSON(demoFixtureFiles[0].bytes);
  if (!parsed || !parsed->is_object()) invalidFixture();
  json::object& root = parsed->get_object();

  auto member = [&](std::string_view key) -> json::value& {
    auto it = root.find(key);
    if (it == root.end()) invalidFixture();
    return it->value();
  };
  auto at = demoNumber(member("at"));
  json::value& configs = member("configs");
  json::value& state = member("state");
  json::value& admin = member("admin");
  json::value& scan = member("scan");
  if (!at || !configs.is_array() || !state.is_object() || !admin.is_object() || !scan.is_object()) {
    invalidFixture();
  }
  // The members are moved out of the parsed root, which is dropped on return.
  return fleetDemoData{*at, std::move(configs.get_array()), std::move(state.get_object()),
                       std::move(admin.get_object()), std::move(scan.get_object())};
}

// The fixture, parsed on first use; only read from then on.
const fleetDemoData& parsedFleetDemo() {
  // A function-local static is initialized once even when threads race to the first call.
  static const fleetDemoData demo = parseFleetDemo();
  return demo;
}

// The fixture entry of `hostId` under `section`, time-shifted to the
// ten-minute boundary of `now`.
json::value shiftedDemoEntry(std::chrono::system_clock::time_point now,
                             json::object fleetDemoData::*section, std::string_view hostId) {
  const fleetDemoData& demo = parsedFleetDemo();
  const json::object& entries = demo.*section;
  auto it = entries.find(hostId);
  json::value entry = json::object();
  // A missing id or a non-object entry leaves an empty object, so demoSnapshot can always index
  // the result as an object.
  if (it != entries.end() && it->value().is_object()) entry = it->value();

  // Example: with `at` 6000 and now at 12345.7 s, the period starts at 12000, the shift is 6000,
  // and a member `at` of 5400 becomes 11400.
  shiftDemoTimes(entry, static_cast<double>(demoPeriodStart(now)) - demo.at);
  return entry;
}

}  // namespace

fleetDemoData readFleetDemo() {
  return parsedFleetDemo();
}

void shiftDemoTimes(json::value& v, double shift) {
  if (v.is_array()) {
    for (auto& element : v.get_array()) shiftDemoTimes(element, shift);
    return;
  }
  if (!v.is_object()) return;
  for (auto& m : v.get_object()) {
    if (!isDemoTimeKey(m.key())) {
      shiftDemoTimes(m.value(), shift);
    } else if (auto t = demoNumber(m.value())) {
      // A shifted value is written back as a double, whatever number type it had.
      m.value() = *t + shift;
    }
  }
}

std::int64_t demoPeriodStart(std::chrono::system_clock::time_point now) {
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Integer division drops the part of the period already passed: 12345 s gives 12000.
  return seconds / kDemoPeriodSeconds * kDemoPeriodSeconds;
}

json::value demoSnapshot(std::chrono::system_clock::time_point now, std::string_view hostId) {
  json::value entry = shiftedDemoEntry(now, &fleetDemoData::state, hostId);
  // Set after the shift, so `polled_at` holds `now` rather than the period start.
  entry.get_object()["polled_at"] = unixSecondsMillis(now);
  return entry;
}

json::value demoAdmin(std::chrono::system_clock::time_point now, std::string_view hostId) {
  return shiftedDemoEntry(now, &fleetDemoData::admin, hostId);
}

}  // namespace ombrel
