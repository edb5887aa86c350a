/*
 * Tests of the endpoint helpers: the text that joinHostPort builds, the sockaddr_in or
 * sockaddr_in6 that SocketAddress::of lays out with its port in network order, and addressOf
 * reading an address back out of a sockaddr. The bytes are read back through inet_ntop and ntohs,
 * not through the code under test.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <string_view>

namespace ombrel {
namespace {

// In these cases only IPv6 hosts are bracketed, zoned ones included. An empty port leaves the
// colon out, and an empty host still gives ":" and the port.
TEST(JoinHostPort, BracketsIPv6HostsAndLeavesAnEmptyPortOut) {
  const struct {
    std::string_view host, port, joined;
  } cases[] = {
      {"10.0.0.1", "80", "10.0.0.1:80"},
      {"10.0.0.1", "", "10.0.0.1"},
      {"kitchen.lan", "0080", "kitchen.lan:0080"},
      {"fd00::5", "8443", "[fd00::5]:8443"},
      {"fd00::5", "", "[fd00::5]"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"", "9999", ":9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinHostPort(c.host, c.port), c.joined) << c.host;
}

// Dereferences without a check, so it is only for texts known to parse.
IPAddress ip(std::string_view text) {
  return *IPAddress::parse(text);
}

TEST(SocketAddress, IPv4InNetworkOrderWithItsPort) {
  const SocketAddress a = SocketAddress::of(ip("192.168.1.20"), 8080);
  ASSERT_EQ(a.family(), AF_INET);
  EXPECT_EQ(a.length, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(a.get());
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text), "192.168.1.20");
  EXPECT_EQ(ntohs(sin->sin_port), 8080);
}

TEST(SocketAddress, IPv6KeepsItsBytesAndAMappedAddressBecomesIPv4) {
  const SocketAddress a = SocketAddress::of(ip("fd00::1:2"), 443);
  ASSERT_EQ(a.family(), AF_INET6);
  EXPECT_EQ(a.length, sizeof(sockaddr_in6));
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.get());
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text), "fd00::1:2");
  EXPECT_EQ(ntohs(sin6->sin6_port), 443);

  // An IPv4-mapped IPv6 address is laid out as AF_INET, so it reads back as the plain IPv4
  // address.
  const SocketAddress mapped = SocketAddress::of(ip("::ffff:10.1.2.3"), 80);
  EXPECT_EQ(mapped.family(), AF_INET);
  EXPECT_EQ(addressOf(mapped.get()), ip("10.1.2.3"));
}

TEST(AddressOf, ReadsBothFamiliesBackAndNothingElse) {
  for (std::string_view text : {"127.0.0.1", "0.0.0.0", "::1", "fe80::1", "::ffff:1.2.3.4"}) {
    // The expected value is unmapped, because a mapped address reads back as IPv4.
    EXPECT_EQ(addressOf(SocketAddress::of(ip(text), 1).get()), ip(text).unmap()) << text;
  }
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // Any family other than the two IP families reads back as nothing.
  EXPECT_EQ(addressOf(reinterpret_cast<const sockaddr*>(&local)), std::nullopt);
}

}  // namespace
}  // namespace ombrel
