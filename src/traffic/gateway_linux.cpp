/*
 * Holds both gateway sources: the route-command runner with its bounded buffer, the two text
 * parsers built on `splitFields`, `forEachLine` and `parseHex`, and `systemRouterGateway`, which
 * picks the macOS command or the Linux table at compile time. Both parsers walk the lines until
 * one yields an address that `privateRouterIPv4` accepts, so later matching lines are ignored.
 */
#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/files.h"
#include "base/process.h"
#include "traffic/gateway.h"
#include "traffic/routers.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kRouteCommandTimeout = 3s;
constexpr std::uint32_t kRouteFlagGateway = 0x0002;  // RTF_GATEWAY

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits a line into fields at runs of white space.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    // Trailing white space leaves i equal to start, so no empty field is added; an empty line
    // gives no fields at all.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Calls `fn` with each line of `text`, split at line feeds, until it returns true.
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (true) {
    // Without a line feed, end is npos and substr takes the rest of the text. A final line feed
    // yields one last empty line, which the parsers skip because it has no fields.
    std::size_t end = text.find('\n');
    if (fn(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Reads hex digits only (no sign, no prefix), at most `maxDigits` of them.
std::optional<std::uint32_t> parseHex(std::string_view text, std::size_t maxDigits) {
  // Eight hex digits at most fit in a uint32_t. The check on end rejects text with a trailing
  // non-hex byte, such as "0003x".
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

#ifndef __APPLE__
// A routing table larger than this is not read at all: no gateway.
constexpr std::size_t kRouteTableLimit = 1 << 20;
#endif

}  // namespace

Status routerLimitedBuffer::Write(std::string_view chunk) {
  if (data.size() + chunk.size() > kRouteOutputLimit) return fail("route output is too large");
  data.append(chunk);
  return {};
}

Result<std::string> routerCommand(const ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
  auto deadline = Context::withTimeout(ctx, kRouteCommandTimeout);
  routerLimitedBuffer output;
  Status run = runCapturing(deadline, ProcessCommand{program, args},
                            [&output](std::string_view chunk) { return output.Write(chunk); });
  deadline->cancel();
  if (!run) return fail(run.error());
  return std::move(output.data);
}

std::optional<std::string> routerGatewayFromRouteOutput(std::string_view output) {
  std::optional<std::string> gateway;
  forEachLine(output, [&gateway](std::string_view line) {
    auto fields = splitFields(line);
    if (fields.size() != 2 || fields[0] != "gateway:") return false;
    auto address = privateRouterIPv4(fields[1]);
    if (!address) return false;
    gateway = std::move(*address);
    return true;
  });
  return gateway;
}

std::optional<std::string> routerGatewayFromRouteTable(std::string_view table) {
  std::optional<std::string> gateway;
  bool heading = true;
  forEachLine(table, [&](std::string_view line) {
    // The first line holds the column names, not a route.
    if (heading) {
      heading = false;
      return false;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    auto fields = splitFields(line);
    // fields[1] is Destination and fields[7] is Mask; when both are all zeros, the line is the
    // default route.
    if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") return false;
    auto flags = parseHex(fields[3], 4);
    auto via = fields[2].size() == 8 ? parseHex(fields[2], 8) : std::nullopt;
    if (!flags || !via || (*flags & kRouteFlagGateway) == 0) return false;
    std::uint32_t value = *via;
    // The lowest byte is the first octet: "0101A8C0" parses to 0x0101A8C0, and its bytes C0, A8,
    // 01 and 01 print as 192.168.1.1.
    std::string text = std::to_string(value & 0xff) + "." + std::to_string((value >> 8) & 0xff) +
                       "." + std::to_string((value >> 16) & 0xff) + "." +
                       std::to_string(value >> 24);
    auto address = privateRouterIPv4(text);
    if (!address) return false;
    gateway = std::move(*address);
    return true;
  });
  return gateway;
}

std::optional<std::string> systemRouterGateway(const ContextPtr& ctx) {
#ifdef __APPLE__
  auto output = routerCommand(ctx, "/sbin/route", {"-n", "get", "default"});
  if (!output) return std::nullopt;
  return routerGatewayFromRouteOutput(*output);
#else
  // The file read does not take the context, so a context that has already ended is checked once,
  // before the read.
  if (ctx->done()) return std::nullopt;
  auto table = readFileBounded("/proc/net/route", kRouteTableLimit);
  if (!table) return std::nullopt;
  return routerGatewayFromRouteTable(*table);
#endif
}

}  // namespace ombrel
