/*
 * Checks how fleetDNS turns one lookup at a DNS server address into an answer and a blocked flag,
 * and how fleetDNSTests runs several lookups at once. Each networked test starts a FakeDNSServer
 * on port 53 of a loopback address, sets a canned answer per domain, calls the lookup and compares
 * both result fields, with a JSON null pair meaning no result. The fake's recorded queries then
 * show which name, record type and transport were asked. A test returns before any check when
 * inPrivateNetwork() reports false.
 */
#include "fleet/dns.h"

#include <gtest/gtest.h>

#include "fakes/fake_dns.h"
#include "fakes/netns.h"

using namespace ombrel;
using Kind = FakeDNSAnswer::Kind;

// Every test runs in a network namespace of its own, where the fake Pi-hole
// DNS service can take port 53 of any loopback address.

namespace {

// Loopback address the fake binds by default and that most tests name as the server.
constexpr const char* kPihole = "127.0.0.54";

// Returns nullptr after a non-fatal failure carrying the error text, so each caller stops at its
// ASSERT_TRUE on the pointer.
std::unique_ptr<FakeDNSServer> startFake(const std::string& address = kPihole) {
  auto server = FakeDNSServer::start(address, 53);
  if (!server) ADD_FAILURE() << server.error().text();
  return server ? std::move(*server) : nullptr;
}

FleetDNSResult test(std::string_view server, std::string_view domain,
                    ContextPtr ctx = Context::background()) {
  return fleetDNS(ctx, server, domain);
}

// The value both result fields hold when there is no result, unlike an empty answer with blocked
// true, which NXDOMAIN and an empty answer give.
json::value null() {
  return json::value(nullptr);
}

}  // namespace

TEST(FleetDNS, MapsEachOutcomeOfTheLookUp) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  struct Case {
    const char* domain;
    FakeDNSAnswer answer;
    json::value expectAnswer;
    json::value expectBlocked;
    const char* sentence;
  };
  const Case cases[] = {
      {"zero.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}), "0.0.0.0", true,
       "the null address means blocked"},
      {"lan.example", FakeDNSAnswer::withAddresses({"192.168.1.20"}), "192.168.1.20", false,
       "a private address (a block page's, say) is not blocked"},
      {"two.example", FakeDNSAnswer::withAddresses({"10.1.2.3", "0.0.0.0"}), "10.1.2.3", false,
       "the first address decides"},
      {"nx.example", FakeDNSAnswer::of(Kind::kNXDomain), "", true, "NXDOMAIN means blocked"},
      {"empty.example", FakeDNSAnswer::empty(), "", true, "an empty answer means blocked"},
      {"fail.example", FakeDNSAnswer::of(Kind::kServFail), null(), null(),
       "a server failure gives no result"},
      {"refused.example", FakeDNSAnswer::of(Kind::kRefused), null(), null(),
       "a refusal gives no result"},
  };
  for (const Case& c : cases) dns->set(c.domain, c.answer);
  std::vector<std::string_view> domains;
  for (const Case& c : cases) {
    FleetDNSResult got = test(kPihole, c.domain);
    EXPECT_EQ(got.answer, c.expectAnswer) << c.sentence;
    EXPECT_EQ(got.blocked, c.expectBlocked) << c.sentence;
    domains.push_back(c.domain);
  }
  // All at once, as the app checks ask, one of them never answered: each
  // test keeps its own answer.
  dns->set("slow.example", FakeDNSAnswer::of(Kind::kSilent));
  // Index 2 puts the silent domain between "two.example" and "nx.example"; erasing index 2 of the
  // results lines all[i] up with cases[i] again.
  domains.insert(domains.begin() + 2, "slow.example");
  std::vector<FleetDNSResult> all = fleetDNSTests(Context::background(), kPihole, domains);
  ASSERT_EQ(all.size(), std::size(cases) + 1);
  EXPECT_EQ(all[2].answer, null()) << "the silent one";
  all.erase(all.begin() + 2);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].answer, cases[i].expectAnswer) << "at once: " << cases[i].sentence;
    EXPECT_EQ(all[i].blocked, cases[i].expectBlocked) << "at once: " << cases[i].sentence;
  }
}

TEST(FleetDNS, AsksOnlyForARecordsOnPort53WhateverPortTheAddressHas) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  dns->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  // The ":8080" is dropped: the fake on port 53 is asked, for type 1 (A) records only, over UDP.
  FleetDNSResult got = test(std::string(kPihole) + ":8080", "ads.example");
  EXPECT_EQ(got.answer, "0.0.0.0");
  EXPECT_EQ(got.blocked, true);
  auto queries = dns->queries();
  ASSERT_FALSE(queries.empty()) << "the server on port 53 was asked";
  for (const FakeDNSQuery& q : queries) {
    EXPECT_EQ(q.name, "ads.example");
    EXPECT_EQ(q.type, 1) << "A records only";
    EXPECT_EQ(q.transport, "udp");
  }
}

TEST(FleetDNS, UsesNoSearchListAndNoHostsFile) {
  if (!inPrivateNetwork(
          {.hosts = "127.0.0.1 localhost\n1.2.3.4 ads.example\n",
           .resolvConf = "nameserver 127.0.0.1\nsearch corp.example\noptions ndots:5\n",
           .loopbackAddresses = {}})) {
    return;
  }
  auto dns = startFake();
  ASSERT_TRUE(dns);
  dns->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  FleetDNSResult got = test(kPihole, "ads.example");
  EXPECT_EQ(got.answer, "0.0.0.0") << "the hosts file is not read";
  // No answer is set for the single label "ads"; it is asked as it stands and comes back empty,
  // counted as blocked.
  FleetDNSResult single = test(kPihole, "ads");
  EXPECT_EQ(single.answer, "");
  EXPECT_EQ(single.blocked, true);
  for (const FakeDNSQuery& q : dns->queries()) {
    EXPECT_TRUE(q.name == "ads.example" || q.name == "ads") << "no search domain added: " << q.name;
  }
}

TEST(FleetDNS, SilentServerGivesNoResult) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  dns->set("slow.example", FakeDNSAnswer::of(Kind::kSilent));
  FleetDNSResult got = test(kPihole, "slow.example");
  EXPECT_EQ(got.answer, null());
  EXPECT_EQ(got.blocked, null());
  // The query did reach the fake, so the null result comes from the missing reply.
  EXPECT_FALSE(dns->queries().empty());
}

TEST(FleetDNS, NoServerListeningGivesNoResult) {
  if (!inPrivateNetwork()) return;
  FleetDNSResult got = test(kPihole, "ads.example");
  EXPECT_EQ(got.answer, null());
  EXPECT_EQ(got.blocked, null());
}

TEST(FleetDNS, TruncatedAnswerIsAskedAgainOverTCP) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  FakeDNSAnswer big = FakeDNSAnswer::withAddresses({"192.168.1.30"});
  // The fake truncates its UDP reply; exactly two queries follow, UDP then an A-record retry over
  // TCP, whose answer is kept.
  big.truncateUDP = true;
  dns->set("big.example", big);
  FleetDNSResult got = test(kPihole, "big.example");
  EXPECT_EQ(got.answer, "192.168.1.30");
  EXPECT_EQ(got.blocked, false);
  auto queries = dns->queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].transport, "udp");
  EXPECT_EQ(queries[1].transport, "tcp");
  EXPECT_EQ(queries[1].type, 1);
}

TEST(FleetDNS, IPv6PiholeIsAskedAtItsAddressOnPort53) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake("::1");
  ASSERT_TRUE(dns);
  dns->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  // Bare, bracketed and bracketed-with-port forms of ::1 each reach port 53, one query apiece.
  for (const char* server : {"::1", "[::1]", "[::1]:8443"}) {
    FleetDNSResult got = test(server, "ads.example");
    EXPECT_EQ(got.answer, "0.0.0.0") << server;
    EXPECT_EQ(got.blocked, true) << server;
  }
  EXPECT_EQ(dns->queries().size(), 3u);
}

TEST(FleetDNS, HostNameIsTestedAtItsFirstLocalIPv4Address) {
  if (!inPrivateNetwork({.hosts = "::1 kitchen.lan\n127.0.0.54 kitchen.lan\n"})) return;
  auto v4 = startFake();
  auto v6 = startFake("::1");
  ASSERT_TRUE(v4 && v6);
  v4->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  FleetDNSResult got = test("kitchen.lan:8080", "ads.example");
  EXPECT_EQ(got.answer, "0.0.0.0");
  EXPECT_EQ(got.blocked, true);
  EXPECT_EQ(v4->queries().size(), 1u);
  EXPECT_TRUE(v6->queries().empty()) << "IPv4 comes first";
}

TEST(FleetDNS, HostNameWithAnAddressOutsideTheLocalNetworkGivesNoResult) {
  // One address outside the local network gives no result and no query, though the other is the
  // fake's own.
  if (!inPrivateNetwork({.hosts = "127.0.0.54 mixed.lan\n203.0.113.9 mixed.lan\n"})) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  dns->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  FleetDNSResult got = test("mixed.lan", "ads.example");
  EXPECT_EQ(got.answer, null());
  EXPECT_EQ(got.blocked, null());
  EXPECT_TRUE(dns->queries().empty());
}

TEST(FleetDNS, UnusableAddressGivesNoResultWithoutAQuery) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  // An empty string, a name with a space, a public address, a name the hosts file lacks, port 0
  // and a link-local address with a zone each give a null result without any query.
  for (const char* server :
       {"", "bad host", "8.8.8.8", "unknown.lan", "127.0.0.54:0", "[fe80::1%lo]"}) {
    FleetDNSResult got = test(server, "ads.example");
    EXPECT_EQ(got.answer, null()) << server;
    EXPECT_EQ(got.blocked, null()) << server;
  }
  EXPECT_TRUE(dns->queries().empty());
}

TEST(FleetDNS, EndedCallerContextGivesNoResult) {
  if (!inPrivateNetwork()) return;
  auto dns = startFake();
  ASSERT_TRUE(dns);
  dns->set("ads.example", FakeDNSAnswer::withAddresses({"0.0.0.0"}));
  auto ctx = Context::withCancel(Context::background());
  // Cancelled before the call, so no result though the fake would answer.
  ctx->cancel();
  FleetDNSResult got = test(kPihole, "ads.example", ctx);
  EXPECT_EQ(got.answer, null());
  EXPECT_EQ(got.blocked, null());
}
