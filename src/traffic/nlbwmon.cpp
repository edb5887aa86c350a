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
constexpr std::size_t kFirstReadBytes = 4096;
constexpr std::string_view kColumnsMessage = "columns must be a short list of names.";

// An interned MAC or IP text; 0 stands for none.
using TextID = std::uint32_t;
constexpr TextID kNone = 0;
// In the table of MACs seen with each IP: two or more distinct MACs.
constexpr TextID kSeveral = static_cast<TextID>(-1);

// Hashes texts and views alike, so that a table of texts is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Canonical texts, each stored once and named by its number. The cache maps a
// cell's raw text to its number, so that a value repeated on many rows is
// checked and made canonical only once. It keeps copies: a row may be gone
// from the document once it has been summed.
class TextTable {
 public:
  explicit TextTable(std::string (*canonical)(StrictValue)) : canonical_(canonical) {
    texts_.emplace_back();
  }

  TextID of(StrictValue cell) {
    if (!cell.isString()) return kNone;
    if (auto it = byRawText_.find(cell.text()); it != byRawText_.end()) return it->second;
    const TextID id = intern(canonical_(cell));
    byRawText_.emplace(cell.text(), id);
    return id;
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
  std::unordered_map<std::string, TextID, TextHash, std::equal_to<>> byRawText_;
};

// The usable rows (`nlbwRow`) of one MAC and IP pair, summed. Every row of a
// pair belongs to the same device, so the second pass goes over the pairs in
// the order in which they first appear instead of over the rows: the sums are
// the same, and so is the first failure (see `nlbwDevices`), while an export
// of 200000 rows keeps only its few distinct pairs in memory.
struct NLBWPair {
  TextID mac;
  TextID ip;
  std::size_t firstRow;  // position of its first row among the usable rows
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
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

// The second pass: sums the pairs per device. `overflowRow` is the first
// usable row at which the running combined total of the rows passed 2^53-1.
// Row by row, the failure of that row would win over the device limit only if
// the 1025th device first appeared on a later row.
Result<std::vector<NLBWDevice>> nlbwDevices(const std::vector<NLBWPair>& pairs,
                                            const std::vector<TextID>& macWithIP,
                                            const TextTable& macs, const TextTable& ips,
                                            std::optional<std::size_t> overflowRow) {
  std::vector<NLBWDevice> devices;
  std::vector<std::int32_t> deviceOfMAC(macs.size(), -1), deviceOfIP(ips.size(), -1);
  for (const NLBWPair& pair : pairs) {
    TextID mac = pair.mac;
    if (mac == kNone && macWithIP[pair.ip] != kSeveral) mac = macWithIP[pair.ip];
    std::int32_t& slot = mac != kNone ? deviceOfMAC[mac] : deviceOfIP[pair.ip];
    if (slot < 0) {
      if (devices.size() == kNLBWMaxDevices) {
        if (overflowRow && *overflowRow < pair.firstRow) break;
        return fail("Input has more than 1024 devices.");
      }
      slot = static_cast<std::int32_t>(devices.size());
      devices.push_back({mac != kNone ? macs.text(mac) : ips.text(pair.ip), 0, 0, {}});
    }
    NLBWDevice& device = devices[static_cast<std::size_t>(slot)];
    device.rx += pair.rx;
    device.tx += pair.tx;
    if (pair.ip != kNone) device.ips[pair.ip] += pair.rx + pair.tx;
  }
  if (overflowRow) return fail("The combined total is too large (max 2^53-1).");
  return devices;
}

std::string nlbwDeviceID(const NLBWDevice& device) {
  const bool isMAC = RE2::FullMatch(device.key, patterns().mac);
  return (isMAC ? "mac-" : "ip-") + device.key;
}

json::object nlbwDeviceObject(const NLBWDevice& device, std::string id, const TextTable& ips) {
  std::vector<NLBWAddressBytes> table;
  table.reserve(device.ips.size());
  for (const auto& [ip, bytes] : device.ips) table.push_back({ips.text(ip), bytes});
  const std::string address = bestNLBWAddress(table);
  json::object object;
  object["id"] = std::move(id);
  object["label"] = address.empty() ? device.key : address;
  object["address"] = address.empty() ? json::value(nullptr) : json::value(address);
  object["rx_bytes"] = device.rx;
  object["tx_bytes"] = device.tx;
  return object;
}

// The first pass of the conversion: checks each row in turn and sums the
// usable ones per pair; then `devices` runs the second pass.
class NLBWRows {
 public:
  explicit NLBWRows(const ColumnPositions& at) : at_(at) { cells_.reserve(at.count); }

  // Checks the next row (rows are numbered from 0 in the messages) and sums
  // it when it is usable. An error ends the conversion.
  Status add(StrictValue row) {
    const std::size_t r = rows_++;
    if (!row.isArray() || row.size() != at_.count) {
      return fail(fmt::format("Row {} does not match the columns.", r));
    }
    cells_.assign(row.begin(), row.end());
    auto rx = rowBytes(cells_[*at_.rx], r, "rx_bytes");
    if (!rx) return fail(rx.error());
    auto tx = rowBytes(cells_[*at_.tx], r, "tx_bytes");
    if (!tx) return fail(tx.error());
    if (at_.family) {
      StrictValue family = cells_[*at_.family];
      if (!family.isNumber() || (family.text() != "4" && family.text() != "6")) {
        return fail(fmt::format("Row {} family must be 4 or 6.", r));
      }
    }
    const TextID mac = at_.mac ? macs_.of(cells_[*at_.mac]) : kNone;
    const TextID ip = at_.ip ? ips_.of(cells_[*at_.ip]) : kNone;
    if (mac == kNone && ip == kNone) {
      ++skipped_;
      return {};
    }
    keep(mac, ip, *rx, *tx);
    return {};
  }

  // The second pass and the device objects, sorted by id.
  Result<NLBWDevices> devices() {
    macWithIP_.resize(ips_.size(), kNone);
    auto devices = nlbwDevices(pairs_, macWithIP_, macs_, ips_, overflowRow_);
    if (!devices) return fail(devices.error());
    std::vector<std::pair<std::string, const NLBWDevice*>> byID;
    byID.reserve(devices->size());
    for (const NLBWDevice& device : *devices) byID.emplace_back(nlbwDeviceID(device), &device);
    std::sort(byID.begin(), byID.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    NLBWDevices result{json::array(), skipped_};
    result.devices.reserve(byID.size());
    for (auto& [id, device] : byID) {
      result.devices.emplace_back(nlbwDeviceObject(*device, std::move(id), ips_));
    }
    return result;
  }

 private:
  void keep(TextID mac, TextID ip, std::uint64_t rx, std::uint64_t tx) {
    if (!overflowRow_) {
      if (rx > kTrafficMaxBytes - total_ || tx > kTrafficMaxBytes - total_ - rx) {
        overflowRow_ = usable_;
      } else {
        total_ += rx + tx;
      }
    }
    auto [it, added] = pairOf_.try_emplace(std::uint64_t{mac} << 32 | ip, pairs_.size());
    if (added) pairs_.push_back({mac, ip, usable_});
    // Once the total is too large only the failure is left to find, so sums
    // that wrap around do no harm.
    pairs_[it->second].rx += rx;
    pairs_[it->second].tx += tx;
    ++usable_;
    if (mac != kNone && ip != kNone) {
      if (macWithIP_.size() <= ip) macWithIP_.resize(ips_.size(), kNone);
      TextID& seen = macWithIP_[ip];
      if (seen == kNone) {
        seen = mac;
      } else if (seen != mac) {
        seen = kSeveral;
      }
    }
  }

  ColumnPositions at_;
  std::vector<StrictValue> cells_;
  TextTable macs_{nlbwMAC}, ips_{nlbwIP};
  std::vector<NLBWPair> pairs_;
  std::unordered_map<std::uint64_t, std::size_t> pairOf_;  // (MAC << 32 | IP) to its pair
  std::vector<TextID> macWithIP_;  // by IP: the one MAC seen with it, kNone or kSeveral
  std::size_t rows_ = 0, skipped_ = 0, usable_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::size_t> overflowRow_;  // the usable row at which the total passed 2^53-1
};

// The rows of an export summed while it is read, when its columns come before
// its rows (nlbw prints them so): the rows are then not kept in the tree.
// Until the read has ended, what it found is provisional.
class NLBWStream {
 public:
  // The reader of the `data` list for readStrictJSON.
  StrictListReader reader() {
    return {"data", [this](StrictValue row, std::size_t index, StrictValue rootSoFar) {
              if (index == 0) start(rootSoFar);
              if (keepRows_) return true;
              ++dropped_;
              if (rows_ && !failure_) {
                if (auto ok = rows_->add(row); !ok) failure_ = ok.error();
              }
              return false;
            }};
  }

  // Rows handed over and not kept in the tree.
  std::size_t dropped() const { return dropped_; }
  // The rows summed, or none when they were kept in the tree.
  NLBWRows* rows() { return rows_ ? &*rows_ : nullptr; }
  // The first row that failed while the rows were summed.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  // Without usable columns before the rows, the rows stay in the tree; with
  // columns that the conversion will refuse, the rows are not needed at all.
  void start(StrictValue rootSoFar) {
    auto columns = rootSoFar.find("columns");
    if (!columns) {
      keepRows_ = true;
      return;
    }
    if (!columns->isArray() || columns->size() > kNLBWMaxColumns) return;
    if (auto positions = nlbwColumns(*columns)) rows_.emplace(*positions);
  }

  bool keepRows_ = false;
  std::size_t dropped_ = 0;
  std::optional<NLBWRows> rows_;
  std::optional<Error> failure_;
};

// The conversion of the export, with the rows that `streamed` summed while
// the export was read.
Result<NLBWDevices> aggregateNLBW(StrictValue input, NLBWStream* streamed) {
  if (!input.isObject()) return fail("Input must be the JSON object printed by nlbw -c json.");
  auto columns = input.find("columns");
  auto data = input.find("data");
  if (!columns || !data || !columns->isArray() || !data->isArray()) {
    return fail("Input needs a columns list and a data list.");
  }
  if (columns->size() > kNLBWMaxColumns) return fail(std::string(kColumnsMessage));
  const std::size_t rowCount = data->size() + (streamed ? streamed->dropped() : 0);
  if (rowCount > kNLBWMaxRows) return fail("Input has more than 200000 rows.");
  auto positions = nlbwColumns(*columns);
  if (!positions) return fail(positions.error());
  if (streamed && streamed->rows()) {
    if (streamed->failure()) return fail(*streamed->failure());
    return streamed->rows()->devices();
  }
  NLBWRows rows(*positions);
  for (StrictValue row : *data) {
    if (auto ok = rows.add(row); !ok) return fail(ok.error());
  }
  return rows.devices();
}

// Reads one input, handing the rows of an export to `rows` as they are read
// when it is given.
Result<StrictDocument> readNLBWJSON(std::istream* stream, std::string_view name,
                                    const StrictListReader* rows) {
  if (!stream) return fail(fmt::format("{} is required.", name));
  // Read in steps that double, so that a small input takes a small buffer:
  // under AddressSanitizer a buffer for the largest input costs milliseconds.
  std::string bytes;
  for (std::size_t step = kFirstReadBytes; stream->good() && bytes.size() <= kNLBWMaxInputBytes;
       step *= 2) {
    const std::size_t used = bytes.size();
    const std::size_t want = std::min(step, kNLBWMaxInputBytes + 1 - used);
    bytes.resize_and_overwrite(used + want, [&](char* data, std::size_t) {
      stream->read(data + used, static_cast<std::streamsize>(want));
      return used + static_cast<std::size_t>(stream->gcount());
    });
  }
  if (stream->bad()) return fail(fmt::format("{} cannot be read.", name));
  if (bytes.size() > kNLBWMaxInputBytes) {
    return fail(fmt::format("{} is larger than 8388608 bytes.", name));
  }
  if (!validUTF8(bytes)) return fail(fmt::format("{} is not UTF-8 text.", name));
  auto read = readStrictJSON(std::move(bytes), rows);
  if (!read) return fail(fmt::format("{} is not valid JSON.", name));
  if (read->trailing) return fail(fmt::format("{} must hold one JSON object.", name));
  return std::move(read->document);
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
    // The rows are summed as they are read, and what is left of the export's
    // tree is dropped as soon as it has been summed.
    NLBWStream streamed;
    const StrictListReader rows = streamed.reader();
    auto read = readNLBWJSON(input, "Input", &rows);
    if (!read) return fail(read.error());
    auto devices = aggregateNLBW(read->root(), &streamed);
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
  return readNLBWJSON(stream, name, nullptr);
}

Result<NLBWDevices> aggregateNLBW(StrictValue input) {
  return aggregateNLBW(input, nullptr);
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
    json::object* device = entry.if_object();
    const json::value* idValue = device != nullptr ? device->if_contains("id") : nullptr;
    const json::string* idText = idValue != nullptr ? idValue->if_string() : nullptr;
    if (idText == nullptr) continue;
    const std::string id = toLowerUTF8(*idText);
    std::vector<std::string> keys = {id, id.substr(id.find('-') + 1)};
    if (const json::value* address = device->if_contains("address")) {
      if (const json::string* text = address->if_string()) keys.push_back(toLowerUTF8(*text));
    }
    for (const std::string& key : keys) {
      auto found = names.find(key);
      if (found == names.end() || !found->second.isString()) continue;
      if (trimWhiteSpace(found->second.text()).empty()) continue;
      (*device)["label"] = labelText(found->second.text());
      break;
    }
  }
  return {};
}

}  // namespace ombrel
