/*
 * Checks how the router's address is found: from the text printed by a route command, from the
 * kernel's route table with its hex fields, through a buffer that caps how much command output is
 * kept, and by running a command under a context that may be cancelled. Each reader takes the
 * first usable line and passes over gateways outside the private IPv4 ranges. A reader yields no
 * value when no line fits.
 */
#include "traffic/gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fakes/temp_folder.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// One table case: a name printed on failure, the input text, and the gateway expected, or no value
// when none should be found.
struct GatewayCase {
  const char* name;
  std::string text;
  std::optional<std::string> gateway;
};

constexpr const char* kMacRouteOutput =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
    "       0         0         0         0         0         0      1500         0\n";

// The heading line of the table; rows are added after it, and a table holding only this line has
// no route.
constexpr const char* kTableHeading =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT          "
    "                                             \n";

std::string routeLine(const char* iface, const char* destination, const char* gateway,
                      const char* flags, const char* mask) {
  // After the flags come RefCnt 0, Use 0 and Metric 100, then the mask, then zeros for MTU, Window
  // and IRTT, then padding spaces. Destination, gateway and mask are hex digits of the address
  // bytes in reverse order.
  return std::string(iface) + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t100\t" +
         mask + "\t0\t0\t0                                                                   \n";
}

}  // namespace

TEST(RouteOutput, ReadsTheGatewayLineOfTheRouteCommand) {
  // Only a lowercase gateway: field, followed by exactly one more field that is a plain dotted
  // IPv4 address in the private ranges, counts; tab and carriage return are white space.
  const GatewayCase cases[] = {
      {"the output of a Mac on a home network gives its gateway", kMacRouteOutput, "192.168.1.1"},
      {"a gateway outside the private ranges is passed over for the next one",
       "gateway: 100.64.0.1\n    gateway: 192.168.1.1   \n", "192.168.1.1"},
      {"the first usable line wins", "gateway: 10.0.0.1\ngateway: 192.168.1.1\n", "10.0.0.1"},
      {"a capital G is no match", "Gateway: 192.168.1.1\n", std::nullopt},
      {"a third field after the address is no match", "gateway: 192.168.1.1 en0\n", std::nullopt},
      {"the colon must be its own field's end", "gateway:192.168.1.1\n", std::nullopt},
      {"a field without its colon is no match", "gateway 192.168.1.1\n", std::nullopt},
      {"tabs and a carriage return count as white space", "\tgateway:\t172.16.0.1\r\n",
       "172.16.0.1"},
      {"the last line needs no line feed", "destination: default\ngateway: 10.1.2.3", "10.1.2.3"},
      {"an IPv6 gateway is no router address", "gateway: fe80::1%en0\n", std::nullopt},
      {"a gateway name is no router address", "gateway: router.lan\n", std::nullopt},
      {"a gateway with leading zeros is no router address", "gateway: 192.168.001.1\n",
       std::nullopt},
      {"output without a gateway line gives nothing",
       "route: writing to routing socket: not in "
       "table\n",
       std::nullopt},
      {"empty output gives nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routerGatewayFromRouteOutput(c.text), c.gateway) << c.name;
  }
}

TEST(RouteTable, ReadsTheFirstDefaultRouteOfTheKernelTable) {
  const std::string heading = kTableHeading;
  // A default route has destination 0 and mask 0, and its flags must carry the gateway bit: 0003
  // passes and 0001 does not. For example, 0102A8C0 is read as the bytes 01 02 A8 C0, reversed to
  // C0 A8 02 01, which is 192.168.2.1. The case without a heading loses its only row because the
  // first line is always taken as the heading.
  const GatewayCase cases[] = {
      {"the default route's gateway, little-endian hex",
       heading + routeLine("eth0", "00000000", "0102A8C0", "0003", "00000000") +
           routeLine("eth0", "0002A8C0", "00000000", "0001", "00FFFFFF"),
       "192.168.2.1"},
      {"a network route before the default route is passed over",
       heading + routeLine("eth0", "0000A8C0", "FE01A8C0", "0003", "00FFFFFF") +
           routeLine("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       "192.168.1.1"},
      {"a default route without the gateway flag is passed over",
       heading + routeLine("wg0", "00000000", "00000000", "0001", "00000000") +
           routeLine("eth0", "00000000", "0100000A", "0003", "00000000"),
       "10.0.0.1"},
      {"a gateway outside the private ranges is passed over for the next default route",
       heading + routeLine("tun0", "00000000", "01004064", "0003", "00000000") +
           routeLine("eth0", "00000000", "0100000A", "0003", "00000000"),
       "10.0.0.1"},
      {"the first usable default route wins",
       heading + routeLine("eth0", "00000000", "0100000A", "0003", "00000000") +
           routeLine("eth1", "00000000", "0101A8C0", "0003", "00000000"),
       "10.0.0.1"},
      {"a zero destination with a mask is no default route",
       heading + routeLine("eth0", "00000000", "0101A8C0", "0003", "000000FF"), std::nullopt},
      {"a public gateway gives nothing",
       heading + routeLine("eth0", "00000000", "08080808", "0003", "00000000"), std::nullopt},
      {"a zero gateway gives nothing",
       heading + routeLine("eth0", "00000000", "00000000", "0003", "00000000"), std::nullopt},
      {"a gateway that is not hex gives nothing",
       heading + routeLine("eth0", "00000000", "0101A8CG", "0003", "00000000"), std::nullopt},
      {"a gateway of other than eight digits gives nothing",
       heading + routeLine("eth0", "00000000", "101A8C0", "0003", "00000000"), std::nullopt},
      {"a line cut short gives nothing", heading + "eth0\t00000000\t0101A8C0\t0003\n",
       std::nullopt},
      {"the heading line is never a route",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"a table without routes gives nothing", heading, std::nullopt},
      {"an empty table gives nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routerGatewayFromRouteTable(c.text), c.gateway) << c.name;
  }
}

// The buffer takes chunks while its size stays at or below kRouteOutputLimit: limit minus one
// bytes, then one more byte, fill it exactly, and the next byte is refused.
TEST(RouteOutputBuffer, KeepsAtMostTheLimit) {
  routerLimitedBuffer buffer;
  ASSERT_TRUE(buffer.Write(std::string(kRouteOutputLimit - 1, 'a')));
  ASSERT_TRUE(buffer.Write("b"));
  EXPECT_EQ(buffer.data.size(), kRouteOutputLimit);

  auto refused = buffer.Write("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "route output is too large");
  EXPECT_EQ(buffer.data.size(), kRouteOutputLimit) << "nothing of a refused chunk is kept";
}

TEST(RouteOutputBuffer, RefusesAWholeChunkThatWouldPassTheLimit) {
  routerLimitedBuffer buffer;
  ASSERT_TRUE(buffer.Write("gateway: 10.0.0.1\n"));
  // A chunk that would pass the limit is refused whole, and the text kept before it is left
  // unchanged.
  EXPECT_FALSE(buffer.Write(std::string(kRouteOutputLimit, 'x')));
  EXPECT_EQ(buffer.data, "gateway: 10.0.0.1\n");
}

TEST(RouteCommand, ReturnsTheStandardOutput) {
  auto out = routerCommand(Context::background(), "/bin/sh",
                           {"-c", "echo 'gateway: 192.168.1.1'; echo noise >&2"});
  ASSERT_TRUE(out) << out.error().text();
  // Only standard output comes back; the line sent to standard error is dropped.
  EXPECT_EQ(*out, "gateway: 192.168.1.1\n");
}

TEST(RouteCommand, FailsWhenTheProgramFails) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  // A non-zero exit fails even when the output holds a usable gateway line, and the 70000 bytes
  // from head pass the output limit.
  const Case cases[] = {
      {"a missing program", "/nonexistent/route", {"-n", "get", "default"}},
      {"a non-zero exit status", "/bin/sh", {"-c", "echo 'gateway: 192.168.1.1'; exit 1"}},
      {"more output than the limit", "/bin/sh", {"-c", "head -c 70000 /dev/zero"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(routerCommand(Context::background(), c.program, c.args)) << c.name;
  }
}

TEST(RouteCommand, KillsTheProgramWhenTheCallerGivesUp) {
  TempFolder folder("ombrel-route-test");
  const std::string started = folder / "started";
  auto caller = Context::withCancel(Context::background());
  bool running = false;
  // The thread polls for the started file up to 2000 times, 10 ms apart, and cancels either way,
  // so the test ends even if the program never starts.
  std::jthread givingUp([&] {
    // The caller gives up once the program runs.
    for (int i = 0; i < 2000 && !running; ++i) {
      running = std::filesystem::exists(started);
      if (!running) std::this_thread::sleep_for(10ms);
    }
    caller->cancel();
  });
  // With sh -c, the first argument after the script becomes $0, so touch creates the started file;
  // exec puts sleep in the shell's place, so the process that gets killed is the sleep itself.
  auto out = routerCommand(caller, "/bin/sh", {"-c", "touch \"$0\" && exec sleep 30", started});
  // Joined before `running` is read, so its final value is seen.
  givingUp.join();
  ASSERT_TRUE(running) << "the program started";
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kCanceledKind)) << out.error().text();
  // Cancelling gives an error of the cancelled kind whose text reports the kill signal rather than
  // an exit status.
  EXPECT_EQ(out.error().text(), "signal: killed");
}
