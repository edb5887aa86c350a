/*
 * Builds the traffic answer for the dashboard from the traffic file or from a fixed demo table.
 * TrafficSnapshot reads the file through readTrafficFile and validates it with
 * validateTrafficJSON. It picks a status from the outcome and from the snapshot's age.
 * trafficResult shapes every outcome into one object with the same members. demoTraffic builds a
 * NormalisedSnapshot itself and passes it through the same trafficResult, so demo and real answers
 * have the same form.
 */
#include "traffic/traffic_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/files.h"

namespace ombrel {

namespace {

using namespace std::chrono;

// An observation older than 300 seconds makes the answer stale.
constexpr auto kStaleAfter = seconds(300);
constexpr std::string_view kNotRegular = "The traffic path is not a regular file.";
constexpr std::string_view kCannotRead = "The traffic file cannot be read.";
// Fixed texts for the read failures; the system's own error text is not passed on.
constexpr std::string_view kTooLarge = "The traffic file is larger than 1048576 bytes.";

struct DemoDevice {
  std::string_view id;
  std::string_view label;
  std::string_view address;
  std::uint64_t rx;
  std::uint64_t tx;
};

constexpr std::array<DemoDevice, 10> kDemoDevices = {{
    {"demo-tv", "Living room TV", "192.0.2.10", 18400000000, 610000000},
    {"demo-laptop", "Work laptop", "192.0.2.21", 9200000000, 3900000000},
    {"demo-phone-a", "Phone A", "192.0.2.34", 4750000000, 820000000},
    {"demo-console", "Game console", "192.0.2.42", 3300000000, 260000000},
    {"demo-nas", "Backup NAS", "192.0.2.80", 420000000, 2600000000},
    {"demo-tablet", "Tablet", "192.0.2.57", 1900000000, 140000000},
    {"demo-phone-b", "Phone B", "192.0.2.63", 1250000000, 310000000},
    {"demo-camera", "Door camera", "192.0.2.95", 90000000, 1150000000},
    {"demo-speaker", "Kitchen speaker", "192.0.2.110", 310000000, 18000000},
    {"demo-thermostat", "Thermostat", "192.0.2.120", 4000000, 2500000},
}};

}  // namespace

json::value TrafficSnapshot(const std::string& path, bool demo, system_clock::time_point now) {
  // Demo mode returns before any file access.
  if (demo) return demoTraffic(now);
  auto bytes = readTrafficFile(path);
  if (!bytes) {
    // A missing file is unavailable rather than an error; this relies on readTrafficFile passing
    // ENOENT through unchanged, so that isNotExist holds.
    if (bytes.error().isNotExist()) {
      return trafficResult("unavailable", "No traffic data yet. The traffic file does not exist.",
                           nullptr);
    }
    return trafficResult("error", "Traffic file rejected: " + bytes.error().text(), nullptr);
  }
  auto snapshot = validateTrafficJSON(std::move(*bytes), now);
  if (!snapshot) {
    return trafficResult("error", "Traffic file rejected: " + snapshot.error().text(), nullptr);
  }
  // A valid file with no devices still gives its texts and times, but with this status
  // trafficResult adds no devices or totals.
  if (snapshot->devices.empty()) {
    return trafficResult("unavailable", "The traffic file lists no devices.", &*snapshot);
  }
  // now is floored to microseconds to match observed_dt. An observed_at up to two minutes ahead,
  // which validation accepts, gives a negative age and counts as fresh.
  const microseconds age = floor<microseconds>(now) - snapshot->observed_dt;
  if (age > kStaleAfter) {
    return trafficResult("stale", "Traffic data is " + trafficAge(age) + " old.", &*snapshot);
  }
  return trafficResult("ok", "", &*snapshot);
}

Result<std::string> readTrafficFile(const std::string& path) {
  auto bytes = readFileBounded(path, kTrafficFileMaxBytes);
  if (bytes) return std::move(*bytes);
  // kRead, and any failure not listed, falls through to the generic read message.
  switch (bytes.error().failure) {
    case FileReadFailure::kOpen:
      return fail(trafficFileError(bytes.error().error.code()));
    case FileReadFailure::kNotRegular:
      return fail(std::string(kNotRegular));
    case FileReadFailure::kTooLarge:
      return fail(std::string(kTooLarge));
    case FileReadFailure::kRead:
      break;
  }
  return fail(std::string(kCannotRead));
}

Error trafficFileError(int err) {
  // ENOENT keeps the system error so the caller can recognise a missing file.
  if (err == ENOENT) return Error::fromErrno(err);
  if (err == EACCES || err == EPERM) {
    return Error("The traffic file cannot be read (permission denied).");
  }
  return Error("The traffic file cannot be opened.");
}

json::value trafficResult(std::string_view status, std::string_view message,
                          const NormalisedSnapshot* snapshot) {
  // Every member is set first, to null or an empty list, so every status gives the same member
  // set.
  json::object result;
  result["status"] = status;
  result["message"] = message;
  result["source"] = nullptr;
  result["scope"] = nullptr;
  result["observed_at"] = nullptr;
  result["period_start"] = nullptr;
  result["period_end"] = nullptr;
  result["totals"] = nullptr;
  result["devices"] = json::array();
  if (!snapshot) return result;
  result["source"] = snapshot->source;
  result["scope"] = snapshot->scope;
  result["observed_at"] = snapshot->observed_at;
  result["period_start"] = snapshot->period_start;
  result["period_end"] = snapshot->period_end;
  // Only ok, stale and demo carry devices and totals; any other status with a snapshot shows its
  // texts alone.
  if (status != "ok" && status != "stale" && status != "demo") return result;
  result["devices"] = snapshot->devices;
  result["totals"] =
      json::object{{"rx_bytes", snapshot->rx_total}, {"tx_bytes", snapshot->tx_total}};
  return result;
}

// Each unit is truncated: 301 seconds give "5 min", 3 hours 59 minutes give "3 h", and 50 hours
// give "2 days".
std::string trafficAge(microseconds age) {
  if (age < hours(1)) return fmt::format("{} min", duration_cast<minutes>(age).count());
  if (age < hours(48)) return fmt::format("{} h", duration_cast<hours>(age).count());
  return fmt::format("{} days", duration_cast<days>(age).count());
}

json::value demoTraffic(system_clock::time_point now) {
  // Largest total first, equal totals in the table's order.
  std::array<std::size_t, kDemoDevices.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The same order as validateTrafficDocument uses, but ties go by table position instead of by
  // id; Living room TV at 19,010,000,000 bytes comes before Work laptop at 13,100,000,000.
  std::ranges::sort(order, [](std::size_t a, std::size_t b) {
    const DemoDevice& x = kDemoDevices[a];
    const DemoDevice& y = kDemoDevices[b];
    if (x.rx + x.tx != y.rx + y.tx) return x.rx + x.tx > y.rx + y.tx;
    return a < b;
  });
  std::vector<DemoDevice> sorted;
  for (std::size_t i : order) sorted.push_back(kDemoDevices[i]);
  NormalisedSnapshot snapshot;
  snapshot.source = "demo";
  snapshot.scope = "last 24 hours";
  // The demo period is the 24 hours up to now, and period_end equals observed_at.
  snapshot.observed_dt = floor<microseconds>(now);
  snapshot.observed_at = trafficISO(snapshot.observed_dt);
  snapshot.period_start = trafficISO(snapshot.observed_dt - hours(24));
  snapshot.period_end = snapshot.observed_at;
  for (const DemoDevice& d : sorted) {
    // The demo counts add up to a few tens of gigabytes, far below the 2^53-1 bound the real file
    // must keep.
    snapshot.rx_total += d.rx;
    snapshot.tx_total += d.tx;
    snapshot.devices.emplace_back(json::object{{"id", d.id},
                                               {"label", d.label},
                                               {"address", d.address},
                                               {"rx_bytes", d.rx},
                                               {"tx_bytes", d.tx}});
  }
  return trafficResult("demo", "Demo data. These devices are made up.", &snapshot);
}

}  // namespace ombrel
