/*
 * Builds the router-discovery answer and the catalogue that goes with it. discoverRouterWith picks
 * one address, either typed or listed, and checks it against the private-IPv4 rule and the skip
 * set. It then hands the address to identifyRouter. identifyRouter asks the status reader for the
 * status path and, failing a match, for the root page. The status body is matched against a JSON
 * signature, and the page text is matched against keyword hints. Every candidate and result object
 * is built by the small helpers in the anonymous namespace, so the JSON field names live in one
 * place.
 */
#include "traffic/routers.h"

#include <chrono>

#include "base/env.h"
#include "base/ip.h"
#include "base/patterns.h"
#include "base/utf8.h"
#include "traffic/gateway.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Overall limit for one discovery, covering the gateway lister and both router reads; each read
// also gets its own 3-second deadline.
constexpr auto kDiscoveryBudget = 8s;
constexpr auto kRouterConnectTimeout = 2s;
constexpr auto kRouterHeaderTimeout = 2s;
constexpr auto kRouterExchangeTimeout = 3s;
constexpr auto kRouterReadTimeout = 3s;
constexpr std::size_t kRouterHeaderLimit = 65536;
constexpr std::size_t kRouterBodyLimit = 65536;
constexpr std::size_t kModelCodeLimit = 50;

constexpr std::string_view kStatusPath = "/api/v1/status";
constexpr std::string_view kPagePath = "/";

json::object catalogRow(std::string_view id, std::string_view label, std::string_view data,
                        std::string_view connector) {
  // The guide link is the anchor of the row's id, so "openwrt" gives "/guide/routers#openwrt".
  return json::object{{"id", id},
                      {"label", label},
                      {"data", data},
                      {"connector", connector},
                      {"guide", std::string("/guide/routers#").append(id)}};
}

json::object candidate(std::string_view address, std::string_view family, std::string_view label,
                       std::string_view confidence, std::string_view evidence) {
  // Every candidate built here reports automatic_bytes as false, whatever its family or
  // confidence.
  return json::object{{"address", address},   {"family", family},
                      {"label", label},       {"confidence", confidence},
                      {"evidence", evidence}, {"automatic_bytes", false}};
}

json::object unidentifiedRouter(std::string_view address) {
  // The fallback candidate whenever neither the status signature nor a page hint matches, or the
  // second read is skipped.
  return candidate(address, "other", "Router at default gateway", "unknown",
                   "Default route or address supplied by you.");
}

// Every result carries a freshly built catalogue, including demo results and empty ones.
json::object discoveryResult(bool demo, json::array candidates, std::string_view message) {
  return json::object{{"demo", demo},
                      {"candidates", std::move(candidates)},
                      {"catalog", routerCatalog()},
                      {"message", message}};
}

// The Google Wifi status signature: an object whose `system` holds the texts
// `modelId` and `softwareVersion`, beside one of `setupState`, `wan` or
// `network`. Returns the cleaned model code, or nothing.
std::optional<std::string> googleModelCode(std::string_view body) {
  auto parsed = parseJSON(body);
  const json::object* status = parsed ? parsed->if_object() : nullptr;
  // A body that is not JSON, or JSON that is not an object, gives nothing, so the caller falls
  // through to the page hint.
  if (status == nullptr) return std::nullopt;
  const json::value* systemValue = status->if_contains("system");
  const json::object* system = systemValue != nullptr ? systemValue->if_object() : nullptr;
  if (system == nullptr) return std::nullopt;
  const json::value* modelValue = system->if_contains("modelId");
  const json::value* software = system->if_contains("softwareVersion");
  const json::string* model = modelValue != nullptr ? modelValue->if_string() : nullptr;
  // softwareVersion only has to be a string; its value is never read.
  if (model == nullptr || software == nullptr || !software->is_string()) return std::nullopt;
  // The signature also needs at least one of these three top-level keys; their values are not
  // inspected.
  if (!status->contains("setupState") && !status->contains("wan") && !status->contains("network")) {
    return std::nullopt;
  }
  // The reader keeps bytes that are not UTF-8 as they are, and the pattern
  // passes over such bytes; read as U+FFFD, each is removed like every other
  // character outside the allowed set, so only ASCII is left.
  const std::string_view raw = *model;
  std::string code;
  // Decodes and re-encodes the model text rune by rune, so the strip pattern only ever sees valid
  // UTF-8.
  for (std::size_t pos = 0; pos < raw.size();) {
    const DecodedRune r = decodeUTF8(raw, pos);
    appendUTF8(code, r.rune);
    pos += r.size;
  }
  RE2::GlobalReplace(&code, patterns().routerModelStrip, "");
  // The limit counts bytes, and only ASCII is left by this point, so cutting here never splits a
  // character.
  if (code.size() > kModelCodeLimit) code.resize(kModelCodeLimit);
  return code;
}

struct PageHint {
  std::string_view family;
  std::string_view label;
  std::vector<std::string_view> keywords;
};

// The hints are built once, on first use; function-local static initialisation is thread-safe in
// C++.
const std::vector<PageHint>& pageHints() {
  // Order matters: identifyRouter returns on the first match, so a page mentioning both "openwrt"
  // and "pfsense" is reported as openwrt.
  static const std::vector<PageHint> hints{
      {"openwrt", "OpenWrt", {"openwrt", "/cgi-bin/luci"}},
      {"unifi", "UniFi Gateway", {"unifi", "ubiquiti"}},
      {"opnsense", "OPNsense / pfSense", {"opnsense", "pfsense"}},
  };
  return hints;
}

}  // namespace

json::array routerCatalog() {
  return json::array{
      catalogRow("google", "Google / Nest Wifi", "Use Google Home for device usage",
                 "No supported automatic byte connector in this release"),
      catalogRow("openwrt", "OpenWrt", "Per-device bytes with nlbwmon",
                 "nlbwmon JSON importer included; collector setup required"),
      catalogRow("unifi", "UniFi Gateway", "Client and traffic statistics",
                 "Normalized JSON import; native API adapter not included"),
      catalogRow("opnsense", "OPNsense / pfSense", "Flow data from a configured collector",
                 "Normalized JSON import; native flow adapter not included"),
      catalogRow("other", "Other router", "Depends on the model",
                 "Normalized JSON import; check vendor export support"),
  };
}

Result<std::string> privateRouterIPv4(std::string_view text) {
  auto ip = IPAddress::parse(text);
  if (!ip || !ip->is4()) {
    return fail(APIError(400, "Use the router's private IPv4 address, without a port or URL."));
  }
  std::uint32_t value = ip->v4Value();
  bool inside = (value >> 24) == 10 || (value >> 20) == ((172u << 4) | 1) ||
                (value >> 16) == ((192u << 8) | 168);
  if (!inside) return fail(APIError(400, "Router discovery is limited to private IPv4 addresses."));
  // Returns the parsed address's own text, so later comparisons, such as the skip-set lookup, use
  // this form rather than the user's input.
  return ip->toString();
}

Result<json::object> DiscoverRouter(const ContextPtr& ctx, const std::string& address, bool demo,
                                    const std::set<std::string>& skip) {
  // Binds the live dependencies; tests call discoverRouterWith with their own lister and reader.
  return discoverRouterWith(ctx, address, demo, skip, routerGateways, readRouterStatus);
}

Result<json::object> discoverRouterWith(const ContextPtr& ctx, const std::string& address,
                                        bool demo, const std::set<std::string>& skip,
                                        const RouterGatewayLister& listGateways,
                                        const RouterStatusReader& readStatus) {
  // 1. Demo mode: the made-up answer, nothing looked at.
  if (demo) {
    json::array demoCandidates{candidate("192.0.2.1", "google", "Google / Nest Wifi",
                                         "synthetic example",
                                         "Demo router. No network request was made.")};
    return discoveryResult(true, std::move(demoCandidates),
                           "Demo discovery. No network is scanned.");
  }

  // 2. The discovery budget, released on every way out.
  auto budget = Context::withTimeout(ctx, kDiscoveryBudget);
  // The destructor calls cancel on the budget context on every return path, including the early
  // failures after the typed-address or lister checks.
  struct Release {
    ContextPtr ctx;
    ~Release() { ctx->cancel(); }
  } release{budget};

  // 3. The typed address, or the lister's.
  const bool typed = !address.empty();
  std::vector<std::string> addresses;
  if (typed) {
    auto checked = privateRouterIPv4(address);
    if (!checked) return fail(checked.error());
    addresses.push_back(std::move(*checked));
  } else {
    // The lister runs under the budget, so time spent finding the gateway counts against the 8
    // seconds.
    auto listed = listGateways(budget);
    if (!listed) return fail(listed.error());
    addresses = std::move(*listed);
  }

  // 4. Nothing found.
  if (addresses.empty()) {
    return discoveryResult(false, json::array{},
                           "No private IPv4 gateway found. Type your router address. Containers, "
                           "VPNs and IPv6-only networks can hide the home gateway.");
  }

  // 5. The first address only, checked again.
  auto router = privateRouterIPv4(addresses.front());
  if (!router) return fail(router.error());

  // 6. The scan-skip set.
  if (skip.contains(*router)) {
    return fail(APIError(400, "This address is excluded by TARVOLIN_SCAN_SKIP."));
  }

  // 7. and 8. Identify it.
  json::array found{identifyRouter(budget, *router, readStatus)};
  return discoveryResult(false, std::move(found),
                         typed
                             ? "Checked the address you supplied. No router settings were changed."
                             : "Checked the dashboard server gateway only. No router settings "
                               "were changed.");
}

Result<std::vector<std::string>> routerGateways(const ContextPtr& ctx) {
  // Read on every call, so changing the variable takes effect without a restart; a set but invalid
  // value is an error, not a fallback.
  const std::string configured = env("TARVOLIN_ROUTER_ADDRESS");
  if (!configured.empty()) {
    auto checked = privateRouterIPv4(configured);
    if (!checked) return fail(checked.error());
    return std::vector<std::string>{std::move(*checked)};
  }
  auto gateway = systemRouterGateway(ctx);
  // A failed gateway lookup is turned into an empty list, so the caller answers with the "no
  // gateway found" message instead of an error.
  if (!gateway) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(*gateway)};
}

json::object identifyRouter(const ContextPtr& ctx, const std::string& address,
                            const RouterStatusReader& readStatus) {
  // 1. The status signature.
  if (auto status = readStatus(ctx, address, std::string(kStatusPath))) {
    if (auto model = googleModelCode(status->body)) {
      return candidate(address, "google", "Google / Nest Wifi", "status signature",
                       "Local status matches Google Wifi. Model code: " + *model +
                           ". Confirm the exact model in Google Home.");
    }
  }

  // 2. No second request once the budget has ended.
  if (ctx->done()) return unidentifiedRouter(address);

  // 3. The page hint.
  auto page = readStatus(ctx, address, std::string(kPagePath));
  if (!page) return unidentifiedRouter(address);
  std::string text = page->body;
  // The space keeps a keyword from being formed across the end of the body and the start of the
  // Location value.
  text += ' ';
  // The Location header is included so that a redirect to a known admin path, such as
  // "/cgi-bin/luci", also counts as a hint.
  text += page->header("Location").value_or("");
  // The hint keywords are all lower case, so lower-casing the text makes the match
  // case-insensitive.
  text = toLowerUTF8(text);
  for (const PageHint& hint : pageHints()) {
    for (std::string_view keyword : hint.keywords) {
      if (text.find(keyword) != std::string::npos) {
        return candidate(address, hint.family, hint.label, "page hint",
                         "The router page mentions this platform. Confirm the model before "
                         "choosing a collector.");
      }
    }
  }
  return unidentifiedRouter(address);
}

HTTPClient newRouterHTTPClient() {
  HTTPClientSettings settings;
  settings.connectTimeout = kRouterConnectTimeout;
  settings.headerTimeout = kRouterHeaderTimeout;
  settings.exchangeTimeout = kRouterExchangeTimeout;
  settings.maxHeaderBytes = kRouterHeaderLimit;
  // Each read builds a fresh client, and no connection is kept open after the answer.
  settings.keepAlive = false;
  return HTTPClient(std::move(settings));
}

Result<HTTPResponse> readRouterStatus(const ContextPtr& ctx, const std::string& address,
                                      const std::string& path) {
  HTTPClient client = newRouterHTTPClient();
  return readRouterStatusWithClient(ctx, address, path, client);
}

Result<HTTPResponse> readRouterStatusWithClient(const ContextPtr& ctx, const std::string& address,
                                                const std::string& path, HTTPClient& client) {
  auto router = privateRouterIPv4(address);
  if (!router) return fail(router.error());

  // A per-read deadline derived from ctx, which is cancelled right after send whether the exchange
  // succeeded or not.
  auto deadline = Context::withTimeout(ctx, kRouterReadTimeout);
  HTTPRequest request;
  request.url = "http://" + *router + path;
  request.headers = {{"User-Agent", "Ombrel-router-check/1"},
                     {"Accept", "application/json, text/html"}};
  request.maxBodyBytes = kRouterBodyLimit;
  auto answer = client.send(deadline, request);
  deadline->cancel();
  if (!answer) return fail(answer.error());
  // A body over the limit is refused outright rather than returned truncated, so the signature is
  // never matched against partial JSON.
  if (answer->bodyExceeded) return fail("router response is too large");
  return answer;
}

}  // namespace ombrel
