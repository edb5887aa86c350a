// Network endpoints in their two forms: the "host:port" text (an IPv6 host
// in brackets, "[fd00::5]:8443") and the socket address that connect, bind
// and getnameinfo take, made from an `IPAddress` and read back into one.
//
// Values are plain data; all functions are pure and thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/ip.h"

namespace ombrel {

// `host` and `port` as "host:port", the host in brackets when it holds a
// colon (an IPv6 literal); the host alone, in brackets likewise, when `port`
// is empty. Neither part is checked.
std::string joinHostPort(std::string_view host, std::string_view port);

// A socket address of the family of the address it was made from.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // The address `ip` (IPv4-mapped addresses as IPv4) with `port`: a
  // sockaddr_in for IPv4, a sockaddr_in6 for IPv6.
  static SocketAddress of(const IPAddress& ip, std::uint16_t port);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The address of an AF_INET or AF_INET6 socket address; nothing for another
// family.
std::optional<IPAddress> addressOf(const sockaddr* address);

}  // namespace ombrel
