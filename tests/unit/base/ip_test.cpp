/*
 * Checks IPAddress::parse on literal text: which strings it accepts and the canonical text
 * toString gives back for them, which it refuses, how an IPv4-mapped IPv6 address unmaps, the
 * address-class predicates, and the numeric order. Every case passes one literal to parse and
 * compares the result with the expected one.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

using namespace ombrel;

TEST(IPAddress, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"FD00::5", "fd00::5"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"fd00:0000:0000:0000:0000:0000:0000:0001", "fd00::1"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1:2", "fe80::1:2"},
      {"fd00::1:80", "fd00::1:80"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::parse(c.in);
    // Stops the test at the first refused literal, so toString is never called on an empty result.
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->toString(), c.out) << c.in;
  }
}

// Each text must be refused. The cases cover space around the literal, too few or too many parts,
// an octet over 255 or with a leading zero, a zone, brackets, a prefix length, a misplaced or
// doubled "::", a group of five digits, a host name, and an IPv4 tail that is malformed or follows
// seven groups.
TEST(IPAddress, RefusesNonLiterals) {
  for (const char* text : {"",
                           " 1.2.3.4",
                           "1.2.3.4 ",
                           "1.2.3",
                           "1.2.3.4.5",
                           "256.1.1.1",
                           "192.168.001.010",
                           "01.2.3.4",
                           "1.2.3.-4",
                           "fe80::1%en0",
                           "[::1]",
                           ":::",
                           "1:::2",
                           ":1",
                           "1:",
                           "1::2::3",
                           "12345::",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::",
                           "::1.2.3",
                           "::1.2.3.04",
                           "1.2.3.4::",
                           "1:2:3:4:5:6:7:1.2.3.4",
                           "g::1",
                           "localhost",
                           "::ffff:1.2.3.4/96"}) {
    EXPECT_FALSE(IPAddress::parse(text).has_value()) << text;
  }
}

TEST(IPAddress, MappedAddressesUnmapToIPv4) {
  auto mapped = IPAddress::parse("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is6());
  EXPECT_TRUE(mapped->is4In6());
  EXPECT_TRUE(mapped->unmap().is4());
  EXPECT_EQ(mapped->unmap().toString(), "10.0.0.1");
  // A plain IPv4 address is never counted as 4-in-6, even though it unmaps to itself.
  EXPECT_FALSE(IPAddress::parse("10.0.0.1")->is4In6());
}

TEST(IPAddress, Classification) {
  auto ip = [](const char* t) { return *IPAddress::parse(t); };
  EXPECT_TRUE(ip("127.255.0.1").isLoopback());
  EXPECT_TRUE(ip("::1").isLoopback());
  EXPECT_FALSE(ip("::2").isLoopback());
  EXPECT_TRUE(ip("224.0.0.1").isMulticast());
  EXPECT_TRUE(ip("ff02::1").isMulticast());
  EXPECT_TRUE(ip("169.254.1.1").isLinkLocalUnicast());
  // febf::1 lies at the top of fe80::/10, and fec0::1 just past it.
  EXPECT_TRUE(ip("febf::1").isLinkLocalUnicast());
  EXPECT_FALSE(ip("fec0::1").isLinkLocalUnicast());
  EXPECT_TRUE(ip("172.31.255.255").isPrivate());
  EXPECT_FALSE(ip("172.32.0.1").isPrivate());
  EXPECT_TRUE(ip("fd12::1").isPrivate());
  EXPECT_TRUE(ip("fc00::1").isPrivate());
  EXPECT_FALSE(ip("fe00::1").isPrivate());
  EXPECT_TRUE(ip("0.0.0.0").isUnspecified());
  EXPECT_TRUE(ip("::").isUnspecified());
}

TEST(IPAddress, OrdersNumerically) {
  EXPECT_LT(*IPAddress::parse("192.168.1.9"), *IPAddress::parse("192.168.1.10"));
  // Every IPv4 address sorts before every IPv6 one, so even the largest IPv4 address is less than
  // "::".
  EXPECT_LT(*IPAddress::parse("255.255.255.255"), *IPAddress::parse("::"));
}
