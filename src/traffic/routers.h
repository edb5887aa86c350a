// Router discovery: finds the home router (the machine's default gateway or an
// address the user typed) and makes one best guess at its platform from at
// most two unauthenticated plain-HTTP GET requests ("/api/v1/status", then
// "/"), so that the page can point the user to the matching row of the router
// catalogue. It never logs in, never changes router settings, never scans and,
// in demo mode, contacts nothing.
//
// The two contacts with the outside world are function values, so tests can
// replace them: the gateway lister (live: `routerGateways`) and the status
// reader (live: `readRouterStatus`). Nothing here keeps state between calls;
// every function may run on any number of threads at once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace ombrel {

// The five catalogue rows (`id`, `label`, `data`, `connector`, `guide`) in
// display order: google, openwrt, unifi, opnsense, other. Every call builds
// new objects.
json::array routerCatalog();

// The router address rule: a strict dotted-decimal IPv4 literal inside
// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16. Returns its canonical text, or
// APIError 400 "Use the router's private IPv4 address, without a port or URL."
// (not such a literal) or 400 "Router discovery is limited to private IPv4
// addresses." (outside those ranges).
Result<std::string> privateRouterIPv4(std::string_view text);

// Lists the candidate router addresses (at most one is used).
using RouterGatewayLister = std::function<Result<std::vector<std::string>>(const ContextPtr&)>;
// Reads one path of the router at an address: the answer's body and header
// fields (whatever its status code), or the error of a failed read.
using RouterStatusReader = std::function<Result<HTTPResponse>(
    const ContextPtr&, const std::string& address, const std::string& path)>;

// `discoverRouterWith` with the live lister and reader.
Result<json::object> DiscoverRouter(const ContextPtr& ctx, const std::string& address, bool demo,
                                    const std::set<std::string>& skip);

// The discovery result {`demo`, `candidates`, `catalog`, `message`}. In demo
// mode the made-up answer at once, with nothing looked at. Otherwise, within
// an 8-second budget: the typed address (when not empty) or the lister's
// first address, checked by the router address rule and against `skip`, then
// identified. Errors: the rule's APIError 400 for a typed address, 400 "This
// address is excluded by TARVOLIN_SCAN_SKIP.", and the lister's own errors
// unchanged.
Result<json::object> discoverRouterWith(const ContextPtr& ctx, const std::string& address,
                                        bool demo, const std::set<std::string>& skip,
                                        const RouterGatewayLister& listGateways,
                                        const RouterStatusReader& readStatus);

// The live gateway lister: the address in TARVOLIN_ROUTER_ADDRESS when it is
// set and not empty (read on every call; a bad one gives the rule's error),
// else the machine's default gateway, else an empty list. Never any other error.
Result<std::vector<std::string>> routerGateways(const ContextPtr& ctx);

// The router candidate {`address`, `family`, `label`, `confidence`,
// `evidence`, `automatic_bytes`} for `address`: a Google status signature
// from "/api/v1/status", else a page hint from "/" (skipped once `ctx` has
// ended), else unidentified. Never fails.
json::object identifyRouter(const ContextPtr& ctx, const std::string& address,
                            const RouterStatusReader& readStatus);

// A new HTTP client with the router settings: 2 s to connect, no keep-alive,
// 2 s to the answer's header, 64 KiB of header, no proxy, no redirects
// followed, 3 s for the whole exchange.
HTTPClient newRouterHTTPClient();

// `readRouterStatusWithClient` with a new client from `newRouterHTTPClient`.
Result<HTTPResponse> readRouterStatus(const ContextPtr& ctx, const std::string& address,
                                      const std::string& path);

// GET "http://" + address + path within 3 seconds, whatever the status code.
// Fails for an address the rule refuses, a failed exchange, or a body of more
// than 65536 bytes ("router response is too large").
Result<HTTPResponse> readRouterStatusWithClient(const ContextPtr& ctx, const std::string& address,
                                                const std::string& path, HTTPClient& client);

}  // namespace ombrel
