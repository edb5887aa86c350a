// Runs one GoogleTest case in a network and mount namespace of its own, so
// that the names it resolves and the addresses it contacts never leave the
// machine: only `lo` is up (with any extra addresses asked for), and
// /etc/hosts and /etc/resolv.conf are the test's own (bind-mounted).
//
//   TEST(FleetDNS, TestsPiholeGivenByName) {
//     if (!inPrivateNetwork({.hosts = "127.0.0.54 kitchen.lan\n"})) return;
//     ... runs inside the namespaces ...
//   }
//
// The first call, in the test program as started, runs the same program again
// under `unshare -m -n` with a filter for the current test only, waits for it,
// reports its failure as this test's, and returns false. In that second run
// the call sets the namespaces up and returns true. Needs root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct PrivateNetwork {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";  // the test's /etc/hosts
  // The test's /etc/resolv.conf: by default a name server on loopback where
  // nothing answers unless the test starts one, so a name missing from the
  // hosts file fails at once.
  std::string resolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::vector<std::string> loopbackAddresses = {};  // further "address/prefix" put on lo
};

// See the header comment. Returns true only inside the namespaces, set up.
bool inPrivateNetwork(const PrivateNetwork& network = {});

// The number of acknowledgements that the kernel has sent late (when its
// delayed-acknowledgement timer ran out) in this process's network namespace
// since the namespace was made: TcpExt DelayedACKs of /proc/net/netstat, or
// nothing when it cannot be read. Counts only this test's connections inside
// a private network.
std::optional<std::uint64_t> delayedAcknowledgements();

}  // namespace ombrel
