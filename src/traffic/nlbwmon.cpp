#include "traffic/nlbwmon.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/patterns.h"
#include "base/utf8.h"
#include "traffic/snapshot.h"

namespace ombrel {

namespace {

constexpr std::size_t kAddressMaxBytes = 45;
constexpr std::size_t kLabelMaxChars = 80;
constexpr std::string_view kColumnsMessage = "columns must be a short list of names.";

// An interned MAC or IP text; 0 stands for none.
using TextID = std::uint32_t;
constexpr TextID kNone = 0;
// In the table of MACs seen with each IP: two or more distinct MACs.
constexpr TextID kSeveral = static_cast<TextID>(-1);

// Canonical texts, each stored once and named by its number. The cache maps a
// cell's raw text to its number, so that a value repeated on many rows is
// checked and made canonical only once.
class TextTable {
 public:
  explicit TextTable(std::string (*canonical)(StrictValue)) : canonical_(canonical) {
    texts_.emplace_back();
  }

  TextID of(StrictValue cell) {
    if (!cell.isString()) return kNone;
    auto [it, added] = byRawText_.try_emplace(cell.text(), kNone);
    if (added) it->second = intern(canonical_(cell));
    return it->second;
  }
  const std::string& text(TextID id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  TextID intern(std::string text) {
    if (text.empty()) return kNone;
    auto [it, added] = ids_.try_emplace(std::move(text), static_cast<TextID>(texts_.size()));
    if (added) texts_.push_back(it->first);
    return it->second;
  }

  std::string (*canonical_)(StrictValue);
  std::vector<std::string> texts_;
  std::unordered_map<std::string, TextID> ids_;
  std::unordered_map<std::string_view, TextID> byRawText_;  // views into the document
};

// `nlbwRow`: one usable row, with its MAC and IP interned.
struct NLBWRow {
  TextID mac;
  TextID ip;
  std::uint64_t rx;
  std::uint64_t tx;
};

// `nlbwDevice`: one device being summed.
struct NLBWDevice {
  std::string key;  // a canonical MAC or IP text
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::unordered_map<TextID, std::uint64_t> ips;  // bytes per IP seen on its rows
};

struct ColumnPositions {
  std::size_t count = 0;
  std::optional<std::size_t> rx, tx, mac, ip, family;
};

Result<ColumnPositions> nlbwColumns(StrictValue columns) {
  ColumnPositions positions;
  positions.count = columns.size();
  std::vector<std::string_view> names;
  for (StrictValue column : columns) {
    if (!column.isString() || column.text().size() > kNLBWMaxColumnNameBytes) {
      return fail(std::string(kColumnsMessage));
    }
    if (std::find(names.begin(), names.end(), column.text()) != names.end()) {
      return fail("columns lists a name twice.");
    }
    const std::size_t position = names.size();
    names.push_back(column.text());
    if (column.text() == "rx_bytes") positions.rx = position;
    if (column.text() == "tx_bytes") positions.tx = position;
    if (column.text() == "mac") positions.mac = position;
    if (column.text() == "ip") positions.ip = position;
    if (column.text() == "family") positions.family = position;
  }
  if (!positions.rx) return fail("Column rx_bytes is missing.");
  if (!positions.tx) return fail("Column tx_bytes is missing.");
  if (!positions.mac && !positions.ip) {
    return fail("Group by mac and/or ip (for example nlbw -c json -g mac,ip).");
  }
  return positions;
}

// The byte rule for one cell. The row's name is made only for a message, so
// that the rows that pass cost no formatting.
Result<std::uint64_t> rowBytes(StrictValue cell, std::size_t row, std::string_view column) {
  if (auto bytes = trafficBytes(cell, {})) return bytes;
  return trafficBytes(cell, fmt::format("Row {} {}", row, column));
}

json::object nlbwDeviceObject(const NLBWDevice& device, const TextTable& ips) {
  std::vector<NLBWAddressBytes> table;
  table.reserve(device.ips.size());
  for (const auto& [ip, bytes] : device.ips) table.push_back({ips.text(ip), bytes});
  const std::string address = bestNLBWAddress(table);
  const bool isMAC = RE2::FullMatch(device.key, patterns().mac);
  json::object object;
  object["id"] = (isMAC ? "mac-" : "ip-") + device.key;
  object["label"] = address.empty() ? device.key : address;
  object["address"] = address.empty() ? json::value(nullptr) : json::value(address);
  object["rx_bytes"] = device.rx;
  object["tx_bytes"] = device.tx;
  return object;
}

// The trimmed value cut to its first 80 code points.
std::string labelText(std::string_view value) {
  std::string_view text = trimWhiteSpace(value);
  std::size_t end = 0;
  for (std::size_t runes = 0; runes < kLabelMaxChars && end < text.size(); ++runes) {
    end += decodeUTF8(text, end).size;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

Result<NLBWImport> ImportNLBWWithSkipped(std::istream* input, std::istream* labels,
                                         std::string_view observedAt, std::string_view periodStart,
                                         std::string_view periodEnd) {
  NLBWDevices aggregated;
  {
    // The export's tree is dropped as soon as it has been summed.
    auto read = readNLBWJSON(input, "Input");
    if (!read) return fail(read.error());
    auto devices = aggregateNLBW(read->root());
    if (!devices) return fail(devices.error());
    aggregated = std::move(*devices);
  }
  if (labels) {
    auto read = readNLBWJSON(labels, "Labels");
    if (!read) return fail(read.error());
    if (auto ok = applyNLBWLabels(aggregated.devices, read->root()); !ok) return fail(ok.error());
  }
  json::object document;
  document["schema_version"] = 1;
  document["source"] = "nlbwmon";
  document["scope"] = "period total";
  document["observed_at"] = observedAt;
  document["period_start"] = periodStart;
  document["period_end"] = periodEnd;
  document["devices"] = std::move(aggregated.devices);
  json::value value(std::move(document));
  auto valid = validateTrafficJSON(writeJSON(value), std::chrono::system_clock::now());
  if (!valid) return fail(valid.error());
  return NLBWImport{std::move(value), aggregated.skipped};
}

Result<StrictDocument> readNLBWJSON(std::istream* stream, std::string_view name) {
  if (!stream) return fail(fmt::format("{} is required.", name));
  std::string bytes;
  // Only the bytes read are touched, so the reservation for the largest
  // input costs nothing for a small one.
  bytes.resize_and_overwrite(kNLBWMaxInputBytes + 1, [stream](char* data, std::size_t size) {
    stream->read(data, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(stream->gcount());
  });
  if (stream->bad()) return fail(fmt::format("{} cannot be read.", name));
  if (bytes.size() > kNLBWMaxInputBytes) {
    return fail(fmt::format("{} is larger than 8388608 bytes.", name));
  }
  if (!validUTF8(bytes)) return fail(fmt::format("{} is not UTF-8 text.", name));
  auto read = readStrictJSON(bytes);
  if (!read) return fail(fmt::format("{} is not valid JSON.", name));
  if (read->trailing) return fail(fmt::format("{} must hold one JSON object.", name));
  return std::move(read->document);
}

Result<NLBWDevices> aggregateNLBW(StrictValue input) {
  if (!input.isObject()) return fail("Input must be the JSON object printed by nlbw -c json.");
  auto columns = input.find("columns");
  auto data = input.find("data");
  if (!columns || !data || !columns->isArray() || !data->isArray()) {
    return fail("Input needs a columns list and a data list.");
  }
  if (columns->size() > kNLBWMaxColumns) return fail(std::string(kColumnsMessage));
  if (data->size() > kNLBWMaxRows) return fail("Input has more than 200000 rows.");
  auto positions = nlbwColumns(*columns);
  if (!positions) return fail(positions.error());
  const ColumnPositions& at = *positions;

  // First pass: check every row and keep the usable ones.
  TextTable macs(nlbwMAC), ips(nlbwIP);
  std::vector<NLBWRow> rows;
  rows.reserve(data->size());
  std::vector<TextID> macWithIP;  // by IP: the one MAC seen with it, kNone or kSeveral
  std::size_t skipped = 0;
  std::size_t r = 0;
  std::vector<StrictValue> cells;
  cells.reserve(at.count);
  for (StrictValue row : *data) {
    if (!row.isArray() || row.size() != at.count) {
      return fail(fmt::format("Row {} does not match the columns.", r));
    }
    cells.assign(row.begin(), row.end());
    auto rx = rowBytes(cells[*at.rx], r, "rx_bytes");
    if (!rx) return fail(rx.error());
    auto tx = rowBytes(cells[*at.tx], r, "tx_bytes");
    if (!tx) return fail(tx.error());
    if (at.family) {
      StrictValue family = cells[*at.family];
      if (!family.isNumber() || (family.text() != "4" && family.text() != "6")) {
        return fail(fmt::format("Row {} family must be 4 or 6.", r));
      }
    }
    const TextID mac = at.mac ? macs.of(cells[*at.mac]) : kNone;
    const TextID ip = at.ip ? ips.of(cells[*at.ip]) : kNone;
    ++r;
    if (mac == kNone && ip == kNone) {
      ++skipped;
      continue;
    }
    rows.push_back({mac, ip, *rx, *tx});
    if (mac != kNone && ip != kNone) {
      if (macWithIP.size() <= ip) macWithIP.resize(ips.size(), kNone);
      TextID& seen = macWithIP[ip];
      if (seen == kNone) {
        seen = mac;
      } else if (seen != mac) {
        seen = kSeveral;
      }
    }
  }
  macWithIP.resize(ips.size(), kNone);

  // Second pass: sum the rows per device.
  std::vector<NLBWDevice> devices;
  std::vector<std::int32_t> deviceOfMAC(macs.size(), -1), deviceOfIP(ips.size(), -1);
  std::uint64_t total = 0;
  for (const NLBWRow& row : rows) {
    TextID mac = row.mac;
    if (mac == kNone && macWithIP[row.ip] != kSeveral) mac = macWithIP[row.ip];
    std::int32_t& slot = mac != kNone ? deviceOfMAC[mac] : deviceOfIP[row.ip];
    if (slot < 0) {
      if (devices.size() == kNLBWMaxDevices) return fail("Input has more than 1024 devices.");
      slot = static_cast<std::int32_t>(devices.size());
      devices.push_back({mac != kNone ? macs.text(mac) : ips.text(row.ip)});
    }
    if (row.rx > kTrafficMaxBytes - total) {
      return fail("The combined total is too large (max 2^53-1).");
    }
    total += row.rx;
    if (row.tx > kTrafficMaxBytes - total) {
      return fail("The combined total is too large (max 2^53-1).");
    }
    total += row.tx;
    NLBWDevice& device = devices[static_cast<std::size_t>(slot)];
    device.rx += row.rx;
    device.tx += row.tx;
    if (row.ip != kNone) device.ips[row.ip] += row.rx + row.tx;
  }

  std::vector<json::object> objects;
  objects.reserve(devices.size());
  for (const NLBWDevice& device : devices) objects.push_back(nlbwDeviceObject(device, ips));
  std::sort(objects.begin(), objects.end(), [](const json::object& a, const json::object& b) {
    return a.at("id").as_string() < b.at("id").as_string();
  });
  NLBWDevices result{json::array(), skipped};
  result.devices.reserve(objects.size());
  for (json::object& object : objects) result.devices.emplace_back(std::move(object));
  return result;
}

std::string nlbwMAC(StrictValue cell) {
  if (!cell.isString()) return {};
  std::string mac = toLowerUTF8(trimWhiteSpace(cell.text()));
  if (!RE2::FullMatch(mac, patterns().mac)) return {};
  if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") return {};
  return mac;
}

std::string nlbwIP(StrictValue cell) {
  if (!cell.isString() || cell.text().size() > kAddressMaxBytes) return {};
  auto ip = IPAddress::parse(trimWhiteSpace(cell.text()));
  return ip ? ip->toString() : std::string();
}

std::string bestNLBWAddress(std::span<const NLBWAddressBytes> ips) {
  if (ips.empty()) return {};
  auto isIPv4 = [](std::string_view ip) { return ip.find(':') == std::string_view::npos; };
  auto best = std::min_element(ips.begin(), ips.end(),
                               [&](const NLBWAddressBytes& a, const NLBWAddressBytes& b) {
                                 if (isIPv4(a.ip) != isIPv4(b.ip)) return isIPv4(a.ip);
                                 if (a.bytes != b.bytes) return a.bytes > b.bytes;
                                 return a.ip < b.ip;
                               });
  return std::string(best->ip);
}

Status applyNLBWLabels(json::array& devices, StrictValue labels) {
  if (!labels.isObject()) return fail("The labels file must be a JSON object of id to name.");
  std::unordered_map<std::string, StrictValue> names;
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    names.insert_or_assign(toLowerUTF8(trimWhiteSpace(it.key())), it.value());
  }
  for (json::value& entry : devices) {
    json::object& device = entry.as_object();
    const std::string id = toLowerUTF8(device.at("id").as_string());
    std::vector<std::string> keys = {id, id.substr(id.find('-') + 1)};
    if (const json::value& address = device.at("address"); address.is_string()) {
      keys.push_back(toLowerUTF8(address.as_string()));
    }
    for (const std::string& key : keys) {
      auto found = names.find(key);
      if (found == names.end() || !found->second.isString()) continue;
      if (trimWhiteSpace(found->second.text()).empty()) continue;
      device["label"] = labelText(found->second.text());
      break;
    }
  }
  return {};
}

}  // namespace ombrel
