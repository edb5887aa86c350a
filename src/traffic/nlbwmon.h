// The nlbwmon import: turns the JSON export of nlbwmon (the object that
// `nlbw -c json` prints, grouped by MAC and/or IP address) into a traffic
// snapshot document, names the devices from an optional labels file, and
// checks the result with the traffic file's own validation.
//
// `ImportNLBWWithSkipped` is the entry point of the import command, which opens
// the inputs and writes the result; every error text is a sentence for the
// user. The functions read only their arguments, the clock and the compiled
// MAC pattern, keep no state and may run at the same time.
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_strict.h"

namespace ombrel {

inline constexpr std::size_t kNLBWMaxInputBytes = 8388608;
inline constexpr std::size_t kNLBWMaxColumns = 32;
inline constexpr std::size_t kNLBWMaxColumnNameBytes = 80;
inline constexpr std::size_t kNLBWMaxRows = 200000;
inline constexpr std::size_t kNLBWMaxDevices = 1024;

struct NLBWImport {
  json::value document;  // the snapshot document, already validated
  std::size_t skipped;   // rows that named no usable device
};

// Converts the export read from `input` (required) with the names of the
// optional `labels` stream (null for none) and the three time texts, taken as
// given, into a snapshot document validated against the current time.
Result<NLBWImport> ImportNLBWWithSkipped(std::istream* input, std::istream* labels,
                                         std::string_view observedAt, std::string_view periodStart,
                                         std::string_view periodEnd);

// Reads one strict JSON value of at most 8388608 UTF-8 bytes from `stream`,
// with nothing but white space after it. `name` ("Input" or "Labels") begins
// each message.
Result<StrictDocument> readNLBWJSON(std::istream* stream, std::string_view name);

struct NLBWDevices {
  json::array devices;  // objects of id, label, address, rx_bytes, tx_bytes, sorted by id
  std::size_t skipped;  // rows with neither a usable MAC nor a usable IP
};

// Sums the rows of an export (as read) per device.
Result<NLBWDevices> aggregateNLBW(StrictValue input);

// The canonical (trimmed, lower-case) MAC of a cell, or empty when the cell
// holds no usable MAC (not a string, another form, all zeros, broadcast).
std::string nlbwMAC(StrictValue cell);

// The canonical IP text of a cell, or empty when the cell holds no usable
// address (not a string, more than 45 bytes, a zone, not an IP literal).
std::string nlbwIP(StrictValue cell);

// One entry of a device's IP table: a canonical IP text and the bytes of the
// rows that carried it.
struct NLBWAddressBytes {
  std::string_view ip;
  std::uint64_t bytes;
};

// The address to show for a device: IPv4 before all others, then more bytes,
// then the smaller text. Empty for an empty table.
std::string bestNLBWAddress(std::span<const NLBWAddressBytes> ips);

// Replaces device labels by names from a labels object, trying the lower-cased
// id, the id without its prefix, then the address; an entry that is not an
// object with a text `id` is passed over. Fails only when `labels` is not an
// object.
Status applyNLBWLabels(json::array& devices, StrictValue labels);

}  // namespace ombrel
