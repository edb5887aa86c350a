/*
 * Parses the address a user types for a Pi-hole, checks it and reduces it to the stored form, and
 * decides which IP addresses count as local. cleanFleetAddress strips an http or https URL down to
 * its host and port, fleetAddressParts splits and checks that text, and fleetResolve turns the
 * host into local addresses. The first of those, joined with the typed port, becomes the stored
 * address. A host name fails when any one of its resolved addresses is not local. No function
 * keeps state.
 */
#include "fleet/address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/decimal.h"
#include "base/endpoint.h"
#include "base/patterns.h"
#include "base/resolver.h"
#include "base/utf8.h"

namespace ombrel {
namespace {

constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxSSHTargetBytes = 253;

bool isLocalRange(const IPAddress& ip) {
  if (ip.isPrivate() || ip.isLoopback() || ip.isLinkLocalUnicast()) return true;
  // Shared address space, 100.64.0.0/10.
  return ip.is4() && (ip.v4Value() & 0xFFC00000) == 0x64400000;
}

// Checks only the set of bytes and the two end bytes; the name is not split into labels.
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameBytes) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(host.front()) || !alnum(host.back())) return false;
  return std::all_of(host.begin(), host.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

Result<std::string> canonicalLiteral(std::string_view text) {
  auto ip = IPAddress::parse(text);
  if (!ip) return fail("ParseAddr(" + quoteGo(text) + "): unable to parse IP");
  return ip->toString();
}

// The system resolver's answer for a name, both families, in its order.
Result<std::vector<IPAddress>> lookUp(const ContextPtr& ctx, std::string_view name) {
  auto found = systemLookUp(ctx, name);
  // An answer with no address counts as a failure, so a success always holds at least one address.
  if (!found || found->empty()) return fail("cannot resolve Pi-hole host name");
  return std::move(*found);
}

// Whether what follows a URL's authority (path, query and fragment, which the
// address drops) still reads as a URL: no control character anywhere, and in
// the path and the fragment every "%" followed by two hexadecimal digits.
// Blanks and other characters that a URL should escape are taken as typed.
bool readableURLTail(std::string_view tail) {
  auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(tail.begin(), tail.end(), control)) return false;
  auto escapesComplete = [](std::string_view part) {
    // Each "%" needs two hex digits after it: "a%2" fails because i + 2 reaches the size 3, while
    // "%41" passes.
    for (std::size_t i = part.find('%'); i != std::string_view::npos; i = part.find('%', i + 1)) {
      if (i + 2 >= part.size() || !std::isxdigit(static_cast<unsigned char>(part[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(part[i + 2]))) {
        return false;
      }
    }
    return true;
  };
  // Here the tail is empty or begins at the first "/", "?" or "#"; the query, between "?" and "#",
  // is not checked for escapes.
  const std::size_t hash = tail.find('#');
  std::string_view beforeFragment = tail.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : tail.substr(hash + 1);
  return escapesComplete(beforeFragment.substr(0, beforeFragment.find('?'))) &&
         escapesComplete(fragment);
}

Status checkLocal(const std::vector<IPAddress>& addresses) {
  for (const auto& ip : addresses) {
    // One non-local address fails the whole name, even when the others are local.
    if (!fleetPrivateIP(ip)) return fail("address is outside the local network");
  }
  return {};
}

}  // namespace

bool fleetPrivateIP(const IPAddress& address) {
  IPAddress ip = address.unmap();
  if (ip.isUnspecified() || ip.isMulticast()) return false;
  return isLocalRange(ip);
}

Status validateFleetPort(std::string_view port) {
  auto value = parseDecimalDigits(port);
  if (!value || *value < 1 || *value > 65535) return fail("invalid port");
  return {};
}

Result<FleetAddressParts> fleetAddressParts(std::string_view address) {
  // "%" is among the refused bytes, so a host with an IPv6 zone never passes.
  if (address.empty() || address.find_first_of("/?#@\\% \t\r\n") != std::string_view::npos) {
    return fail("invalid address");
  }
  if (address.front() == '[' && address.back() == ']') {
    // Every leading "[" and trailing "]" is dropped, so "[::1]" and "[[::1]]" both give "::1" with
    // no port.
    std::string_view inner = address;
    while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
    auto canonical = canonicalLiteral(inner);
    if (!canonical) return fail(canonical.error());
    return FleetAddressParts{*canonical, ""};
  }
  if (address.front() == '[') {
    // Example: "[fe80::1]:8080" finds "]:" at 8, so the host is "fe80::1" and the port "8080".
    auto close = address.find("]:");
    std::string_view host = close == std::string_view::npos ? "" : address.substr(1, close - 1);
    if (close == std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
      return fail("address " + std::string(address) + ": missing port in address");
    }
    std::string_view port = address.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) {
      return fail("address " + std::string(address) + ": too many colons in address");
    }
    auto canonical = canonicalLiteral(host);
    if (!canonical) return fail(canonical.error());
    if (auto ok = validateFleetPort(port); !ok) return fail(ok.error());
    return FleetAddressParts{*canonical, std::string(port)};
  }
  // An unbracketed literal is tried whole first, so "::1" is not split at its first colon; past
  // this point the host is checked only by validHostName and kept as typed.
  if (auto ip = IPAddress::parse(address)) return FleetAddressParts{ip->toString(), ""};

  std::string_view host = address;
  std::string_view port;
  // Example: "pi.lan:80:81" splits into "pi.lan" and "80:81", whose colon gives the
  // too-many-colons error.
  if (auto colon = address.find(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.find_first_of("[]:") != std::string_view::npos ||
        host.find_first_of("[]") != std::string_view::npos) {
      return fail("address " + std::string(address) + ": too many colons in address");
    }
    if (auto ok = validateFleetPort(port); !ok) return fail(ok.error());
  }
  if (!validHostName(host)) return fail("invalid host");
  return FleetAddressParts{std::string(host), std::string(port)};
}

std::string fleetJoinAddress(std::string_view host, std::string_view port) {
  return joinHostPort(host, port);
}

Result<std::vector<IPAddress>> fleetResolve(const ContextPtr& ctx, std::string_view host) {
  if (auto ip = IPAddress::parse(host)) {
    IPAddress plain = ip->unmap();
    if (!fleetPrivateIP(plain)) return fail("address is outside the local network");
    return std::vector<IPAddress>{plain};
  }
  auto found = lookUp(ctx, host);
  if (!found) return found;
  if (auto ok = checkLocal(*found); !ok) return fail(ok.error());
  // IPv4 first, each family in the resolver's order (without the temporary
  // buffer of std::stable_partition, which libstdc++ 12 marks deprecated).
  std::vector<IPAddress> ordered;
  ordered.reserve(found->size());
  for (bool v4 : {true, false}) {
    for (const IPAddress& ip : *found) {
      if (ip.unmap().is4() == v4) ordered.push_back(ip);
    }
  }
  return ordered;
}

Result<CleanedFleetAddress> cleanFleetAddress(const ContextPtr& ctx, const json::value* value) {
  const json::string* typed = value != nullptr ? value->if_string() : nullptr;
  // A missing member, a JSON null and any non-string value all get this same answer.
  if (typed == nullptr) return fleetAPIError(400, "Type an IP address or a host name.");
  std::string_view text = trimWhiteSpace(std::string_view(*typed));
  std::string hostText;
  std::string scheme = "http";
  if (text.starts_with("http://") || text.starts_with("https://")) {
    const std::size_t authorityStart = text.find("://") + 3;
    // The authority runs to the first "/", "?" or "#" after the scheme, or to the end of the text.
    const std::size_t authorityEnd =
        std::min(text.find_first_of("/?#", authorityStart), text.size());
    std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    if (!readableURLTail(text.substr(authorityEnd))) {
      return fleetAPIError(400, "Type the Pi-hole address without a user name or password.");
    }
    // Only the scheme and authority are parsed; the tail, checked above, is dropped.
    auto url = boost::urls::parse_uri(text.substr(0, authorityEnd));
    if (!url) {
      // A zone in a bracketed IPv6 host ("%25en0") is not a URL that this
      // parser reads, but it is a host with a zone, which the address rule refuses.
      auto zone = authority.find("%25");
      auto close = authority.find(']');
      if (authority.starts_with('[') && zone != std::string_view::npos &&
          close != std::string_view::npos && zone < close) {
        return fleetAPIError(
            400, "Type a valid Pi-hole IP address or host name, with an optional port.");
      }
      return fleetAPIError(400, "Type the Pi-hole address without a user name or password.");
    }
    // The parser is lenient with a port that is not a number ("host:port/"
    // reads as an empty port and a path); such a text is no URL.
    if (url->has_userinfo() || authority != url->encoded_authority()) {
      return fleetAPIError(400, "Type the Pi-hole address without a user name or password.");
    }
    // Since the authority matched and has no user part, this is the authority text itself,
    // brackets included, in the form fleetAddressParts reads.
    hostText = std::string(url->encoded_host_and_port());
    scheme = std::string(url->scheme());
  } else {
    // Only a path is cut off here; a "?" or "#" stays and makes fleetAddressParts refuse the text.
    hostText = std::string(text.substr(0, text.find('/')));
  }

  auto parts = fleetAddressParts(hostText);
  if (!parts) {
    return fleetAPIError(400,
                         "Type a valid Pi-hole IP address or host name, with an optional port.");
  }
  auto resolved = fleetResolve(ctx, parts->host);
  if (!resolved) {
    return fleetAPIError(400,
                         "Cannot find a Pi-hole address on your local network. Check the name or "
                         "use its private IP address.");
  }
  bool literal = IPAddress::parse(parts->host).has_value();
  CleanedFleetAddress out;
  out.serverName = literal ? "" : parts->host;
  out.address = fleetJoinAddress(resolved->front().unmap().toString(), parts->port);
  out.scheme = scheme;
  return out;
}

bool fleetSafeSSH(std::string_view target) {
  if (target.size() > kMaxSSHTargetBytes) return false;
  return RE2::FullMatch(target, patterns().sshTarget);
}

}  // namespace ombrel
