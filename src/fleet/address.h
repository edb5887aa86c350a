// How the fleet reads, checks and writes a Pi-hole's address, which IP
// addresses belong to the local network, how a Pi-hole's host name is
// resolved, and which SSH targets are acceptable.
//
// Address text: a host alone or "host:port"; the host an IPv4 or IPv6 literal
// (IPv6 in brackets before a port, and always in brackets when stored) or a
// host name of 1 to 253 bytes of ASCII letters, digits, dots and hyphens that
// begins and ends with a letter or digit. Ports are kept as typed (leading
// zeros included) and must read as 1 to 65535.
//
// Nothing here keeps state; every function may run on any number of threads.
// Only `fleetResolve` and `cleanFleetAddress` use the network (a name look-up
// through the system resolver).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"

namespace ombrel {

// A new APIError (see base/error.h) as an error result.
inline std::unexpected<Error> fleetAPIError(int status, std::string message) {
  return std::unexpected<Error>(APIError(status, std::move(message)));
}

// True when the address is local: after unmapping an IPv4-mapped address, it
// is private, loopback, link-local unicast or in 100.64.0.0/10, and neither
// unspecified nor multicast.
bool fleetPrivateIP(const IPAddress& ip);

// Nothing, or the error "invalid port".
Status validateFleetPort(std::string_view port);

struct FleetAddressParts {
  std::string host;  // canonical text for an IP literal, else the name as typed
  std::string port;  // as typed; empty when there is none
};

// Splits and checks an address text: "invalid address", "invalid host",
// "invalid port", or the IP or split error.
Result<FleetAddressParts> fleetAddressParts(std::string_view address);

// "host:port", "[v6]:port", "[v6]" or "host" (see the header comment): the
// fleet's name for joinHostPort.
std::string fleetJoinAddress(std::string_view host, std::string_view port);

// Resolves a host (IP literal or name) to a non-empty list of local
// addresses, IPv4 first, the resolver's order kept within each family. A
// literal is checked without a look-up. Errors: "cannot resolve Pi-hole host
// name", "address is outside the local network". The look-up runs on a
// helper thread and the call returns when `ctx` ends.
Result<std::vector<IPAddress>> fleetResolve(const ContextPtr& ctx, std::string_view host);

struct CleanedFleetAddress {
  std::string address;     // the stored address text
  std::string serverName;  // the typed host name, empty for an IP literal
  std::string scheme;      // "http" or "https"
};

// Turns what the user typed (any JSON value, or null when absent) into the
// stored address. Fails only with an APIError 400 and one of four sentences.
Result<CleanedFleetAddress> cleanFleetAddress(const ContextPtr& ctx, const json::value* address);

// True when the SSH target is at most 253 bytes and matches `sshTargetPattern`.
bool fleetSafeSSH(std::string_view target);

}  // namespace ombrel
