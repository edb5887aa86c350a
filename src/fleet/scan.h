// The network scan's parts outside `Scan` of `Fleet` (whose contract is in
// fleet.h): the limits of a scan and the default network, the /24 of the
// machine's own private IPv4 address.
//
// A scan tries every address of one local IPv4 network of at most 1024
// addresses: 64 workers take the addresses one by one from an unbuffered
// hand-over, each address within 2 seconds (600 ms for the connect to port
// 80, then the probe and the reverse look-up), the whole scan within 45 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace ombrel {

inline constexpr int kScanWorkers = 64;
inline constexpr std::chrono::seconds kScanTime{45};
inline constexpr std::chrono::seconds kScanAddressTime{2};
inline constexpr std::chrono::milliseconds kScanConnectTime{600};
inline constexpr int kScanPort = 80;
inline constexpr int kScanMinPrefixBits = 22;  // 1024 addresses

// An IPv4 network: its masked address and prefix length.
struct IPv4Network {
  std::uint32_t address = 0;  // first octet in the high byte; host bits zero
  int bits = 0;

  // "192.168.1.0/24".
  std::string toString() const;
};

// The /24 network that holds the machine's local IPv4 address, as chosen by
// a UDP socket connected towards 192.0.2.1 port 9 (no datagram is sent).
// Errors: the socket's, "no local IPv4 route", "no private IPv4 route".
// Thread-safe.
Result<IPv4Network> fleetDefaultNetwork();

}  // namespace ombrel
