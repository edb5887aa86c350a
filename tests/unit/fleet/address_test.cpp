#include "fleet/address.h"

#include <gtest/gtest.h>

#include "fakes/netns.h"

using namespace ombrel;

namespace {

std::string parts(std::string_view text) {
  auto p = fleetAddressParts(text);
  if (!p) return "error: " + p.error().text();
  return p->host + "|" + p->port;
}

std::string cleaned(const json::value& v) {
  auto r = cleanFleetAddress(Context::background(), &v);
  if (!r) {
    const Error* api = r.error().findAPI();
    return api ? std::to_string(api->code()) + " " + api->text() : "not an APIError";
  }
  return r->address + "|" + r->serverName + "|" + r->scheme;
}

const char kBadAddress[] =
    "400 Type a valid Pi-hole IP address or host name, with an optional port.";
const char kNotLocal[] =
    "400 Cannot find a Pi-hole address on your local network. Check the name or use its private "
    "IP address.";
const char kUserInfo[] = "400 Type the Pi-hole address without a user name or password.";
const char kNoText[] = "400 Type an IP address or a host name.";

}  // namespace

TEST(FleetAddressParts, SplitsAndNormalises) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10|"},
      {"192.168.1.10:8080", "192.168.1.10|8080"},
      {"fd00::5", "fd00::5|"},
      {"[FD00::5]", "fd00::5|"},
      {"[[fd00::5]]", "fd00::5|"},
      {"[fd00::5]:8443", "fd00::5|8443"},
      {"fd00::1:80", "fd00::1:80|"},
      {"[192.168.1.5]:81", "192.168.1.5|81"},
      {"kitchen.lan:0080", "kitchen.lan|0080"},
      {"Kitchen.LAN", "Kitchen.LAN|"},
      {"192.168.001.010", "192.168.001.010|"},  // not an IPv4 literal: a host name
      {"a..b", "a..b|"},
      {"1234", "1234|"},
      {"kitchen.lan:0", "error: invalid port"},
      {"kitchen.lan:65536", "error: invalid port"},
      {"kitchen.lan:99999999999999999999", "error: invalid port"},
      {"kitchen.lan:", "error: invalid port"},
      {"kitchen.lan:8o", "error: invalid port"},
      {":80", "error: invalid host"},
      {"kitchen.lan.", "error: invalid host"},
      {"my_pi.lan", "error: invalid host"},
      {"-pi.lan", "error: invalid host"},
      {"k\xC3\xBC"
       "che.lan",
       "error: invalid host"},
      {"", "error: invalid address"},
      {"fe80::1%en0", "error: invalid address"},
      {"pi.lan/admin", "error: invalid address"},
      {"user@pi.lan", "error: invalid address"},
      {"pi lan", "error: invalid address"},
      {"pi.lan\n", "error: invalid address"},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.in), c.out) << c.in;
  for (const char* bad :
       {"a:b:c", "[kitchen.lan]:80", "[fd00::5]x", "[fd00::5", "pi]:80", "[fd00::5]:80:90", "[]"}) {
    EXPECT_FALSE(fleetAddressParts(bad)) << bad;
  }
}

TEST(FleetAddressParts, HostNameLengthLimit) {
  std::string name253(253, 'a');
  std::string name254(254, 'a');
  EXPECT_EQ(parts(name253), name253 + "|");
  EXPECT_EQ(parts(name254), "error: invalid host");
  EXPECT_EQ(parts(name254 + ":80"), "error: invalid host");
}

TEST(FleetJoinAddress, BracketsIPv6) {
  EXPECT_EQ(fleetJoinAddress("fd00::5", ""), "[fd00::5]");
  EXPECT_EQ(fleetJoinAddress("fd00::5", "8443"), "[fd00::5]:8443");
  EXPECT_EQ(fleetJoinAddress("kitchen.lan", "0080"), "kitchen.lan:0080");
  EXPECT_EQ(fleetJoinAddress("10.0.0.1", ""), "10.0.0.1");
}

TEST(FleetPrivateIP, LocalNetworkRule) {
  for (const char* local :
       {"100.64.0.1", "100.127.255.255", "169.254.1.1", "127.0.0.1", "::1", "fe80::1", "fd12::1",
        "::ffff:10.0.0.1", "10.255.0.1", "172.16.0.1", "192.168.0.1"}) {
    EXPECT_TRUE(fleetPrivateIP(*IPAddress::parse(local))) << local;
  }
  for (const char* outside :
       {"8.8.8.8", "100.128.0.1", "100.63.255.255", "172.32.0.1", "224.0.0.1", "ff02::1", "0.0.0.0",
        "::", "2001:db8::1", "::ffff:8.8.8.8", "::ffff:0.0.0.0"}) {
    EXPECT_FALSE(fleetPrivateIP(*IPAddress::parse(outside))) << outside;
  }
}

TEST(FleetResolve, LiteralsNeedNoLookUp) {
  auto ctx = Context::background();
  auto mapped = fleetResolve(ctx, "::ffff:192.168.1.5");
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 1u);
  EXPECT_EQ(mapped->front().toString(), "192.168.1.5");
  auto outside = fleetResolve(ctx, "0.0.0.0");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "address is outside the local network");
}

TEST(CleanFleetAddress, LiteralsAndURLs) {
  struct Case {
    json::value in;
    std::string out;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10||http"},
      {"  192.168.1.10:8080 \t", "192.168.1.10:8080||http"},
      {"fd00::5", "[fd00::5]||http"},
      {"[FD00::5]", "[fd00::5]||http"},
      {"[fd00::5]:8443", "[fd00::5]:8443||http"},
      {"::ffff:192.168.1.5", "192.168.1.5||http"},
      {"[192.168.1.5]:81", "192.168.1.5:81||http"},
      {"192.168.1.10:8080/admin/", "192.168.1.10:8080||http"},
      {"https://192.168.1.5/admin/", "192.168.1.5||https"},
      {"http://[fd00::5]:8080/admin?x=1#y", "[fd00::5]:8080||http"},
      // Path, query and fragment are dropped; they may hold blanks and any
      // letters, and only a control character or, in the path or fragment,
      // a broken percent escape makes the text no URL.
      {"http://192.168.1.5/admin/ index.php", "192.168.1.5||http"},
      {"http://192.168.1.5/K\u00fcche|{x}", "192.168.1.5||http"},
      {"http://192.168.1.5/?q=a b&r=%zz", "192.168.1.5||http"},
      {"http://192.168.1.5/#a b", "192.168.1.5||http"},
      {"http://192.168.1.5#top", "192.168.1.5||http"},
      {"http://192.168.1.5/%zz", kUserInfo},
      {"http://192.168.1.5/#%4", kUserInfo},
      {"http://192.168.1.5/a\x01"
       "b",
       kUserInfo},
      {"http://192.168.1.5?a\x7f"
       "b",
       kUserInfo},
      {"8.8.8.8", kNotLocal},
      {"kitchen.lan:0", kBadAddress},
      {"kitchen.lan:65536", kBadAddress},
      {"kitchen.lan:", kBadAddress},
      {":80", kBadAddress},
      {"kitchen.lan.", kBadAddress},
      {"my_pi.lan", kBadAddress},
      {"a:b:c", kBadAddress},
      {"[kitchen.lan]:80", kBadAddress},
      {"", kBadAddress},
      {"HTTP://192.168.1.5", kBadAddress},
      {"ftp://192.168.1.5", kBadAddress},
      {"http://[fd00::5%25en0]:80/", kBadAddress},
      {"http://user:secret@192.168.1.5/", kUserInfo},
      {"http://user@192.168.1.5/", kUserInfo},
      {"http://192.168.1.5:port/", kUserInfo},
      {nullptr, kNoText},
      {5, kNoText},
      {json::array{}, kNoText},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.in), c.out) << writeJSON(c.in);
  auto absent = cleanFleetAddress(Context::background(), nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "Type an IP address or a host name.");
}

TEST(FleetSafeSSH, Targets) {
  for (const char* ok : {"pi@192.168.1.2", "pi@[fd00::2]", "_svc", "pi.lan", "a"}) {
    EXPECT_TRUE(fleetSafeSSH(ok)) << ok;
  }
  for (const char* bad : {"", "-oProxyCommand=x", "pi lan", "pi.lan\n", "pi;rm", "pi$(x)"}) {
    EXPECT_FALSE(fleetSafeSSH(bad)) << bad;
  }
  EXPECT_TRUE(fleetSafeSSH(std::string(253, 'a')));
  EXPECT_FALSE(fleetSafeSSH(std::string(254, 'a')));
}

TEST(APIError, TextIsTheMessageAlone) {
  auto e = fleetAPIError(
      409, "That Pi-hole is already on the dashboard. Remove it first to change its password.");
  EXPECT_EQ(e.error().text(),
            "That Pi-hole is already on the dashboard. Remove it first to change its password.");
  EXPECT_EQ(e.error().code(), 409);
  Error wrapped = Error::wrap("outer: ", e.error());
  ASSERT_NE(wrapped.findAPI(), nullptr);
  EXPECT_EQ(wrapped.findAPI()->code(), 409);
}

// Name look-ups run in a network namespace of their own with a test hosts
// file, so no query leaves the machine.
TEST(FleetResolveNames, LocalNamesIPv4FirstAndOnePublicAddressRefused) {
  if (!inPrivateNetwork({.hosts = "fd00::5 kitchen.lan\n192.168.1.5 kitchen.lan\n"
                                  "192.168.1.6 mixed.lan\n8.8.8.8 mixed.lan\n"
                                  "fd00::2 v6only.lan\n"})) {
    return;
  }
  auto ctx = Context::background();
  auto kitchen = fleetResolve(ctx, "kitchen.lan");
  ASSERT_TRUE(kitchen) << kitchen.error().text();
  ASSERT_EQ(kitchen->size(), 2u);
  EXPECT_EQ((*kitchen)[0].toString(), "192.168.1.5");
  EXPECT_EQ((*kitchen)[1].toString(), "fd00::5");
  auto mixed = fleetResolve(ctx, "mixed.lan");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "address is outside the local network");
  auto missing = fleetResolve(ctx, "missing.lan");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot resolve Pi-hole host name");

  EXPECT_EQ(cleaned("https://kitchen.lan/admin/"), "192.168.1.5|kitchen.lan|https");
  EXPECT_EQ(cleaned("kitchen.lan:8080"), "192.168.1.5:8080|kitchen.lan|http");
  EXPECT_EQ(cleaned("v6only.lan"), "[fd00::2]|v6only.lan|http");
  EXPECT_EQ(cleaned("mixed.lan"), kNotLocal);
  EXPECT_EQ(cleaned("missing.lan"), kNotLocal);
}

TEST(FleetResolveNames, LookUpEndsWithItsContext) {
  // Nothing answers on 127.0.0.1:53 here, so the resolver waits 30 seconds
  // for each of its two tries; the context's end, at 200 ms, must end the
  // call long before the resolver gives up, however busy the machine.
  if (!inPrivateNetwork({.resolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"})) {
    return;
  }
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  auto r = fleetResolve(ctx, "slow.lan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot resolve Pi-hole host name");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30))
      << "ended before the resolver's first try";
}
