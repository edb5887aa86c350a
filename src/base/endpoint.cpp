/*
 * Converts between endpoint forms. joinHostPort brackets any host that holds a colon,
 * SocketAddress::of fills a sockaddr_in or sockaddr_in6 in network byte order, and addressOf reads
 * either one back into an IPAddress.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace ombrel {

std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // Three extra bytes cover the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out.append(host);
  if (v6) out += ']';
  if (!port.empty()) {
    out += ':';
    out.append(port);
  }
  return out;
}

SocketAddress SocketAddress::of(const IPAddress& address, std::uint16_t port) {
  const IPAddress ip = address.unmap();
  SocketAddress out;
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(ip.v4Value());
    out.length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::copy_n(ip.bytes16().begin(), 16, sin6->sin6_addr.s6_addr);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

std::optional<IPAddress> addressOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    return IPAddress::v4(ntohl(sin->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<std::uint8_t, 16> bytes;
    std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
    // No unmapping on the way back: an IPv4-mapped sockaddr_in6 stays an IPv6 address.
    return IPAddress::v6(bytes);
  }
  return std::nullopt;
}

}  // namespace ombrel
