// One Pi-hole as the fleet sees it: its settings, its own HTTP client that
// only ever connects to local-network addresses, its session with the
// Pi-hole's REST API (v6: POST /api/auth logs in, the session id travels in
// X-FTL-SID, 401 means no valid session, DELETE /api/auth logs out), the host
// lock that serialises everything touching that session, and the admin cache
// that the admin refresh fills.
//
// Locking: `mu` (the host lock) is held for a whole poll, its logins included,
// or a logout; `login`, `get`, `logoutLocked` and `cleanupRetiredLocked` run
// only under it (or on a `pihole` no other task can see yet). `logout` takes
// it itself. `cacheMu` guards `version`, `admin` and `adminAt` for readers
// outside the host lock; lock order is `mu` before `cacheMu`, and holders of
// `mu` may read the cache without `cacheMu` because every writer holds `mu`.
// `retired` may be set by any task at any time; after it only a logout's
// DELETE goes out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "fleet/hosts_file.h"

namespace ombrel {

// A Pi-hole answer outside 200 to 299 (redirects included): code is the
// status, the text "HTTP <status>".
inline constexpr ErrorKind kPiholeHTTPErrorKind{"pihole http"};
// A refused login or an unreadable password: the text is the message.
inline constexpr ErrorKind kPiholeAuthErrorKind{"pihole auth"};
// The one error of a retired Pi-hole (see errPiholeRetired).
inline constexpr ErrorKind kPiholeRetiredKind{"pihole retired"};

// The limits of every Pi-hole client (and of the probe that copies it).
inline constexpr std::chrono::seconds kPiholeExchangeTimeout{6};  // each attempt, header, whole
inline constexpr std::size_t kPiholeMaxBodyBytes = 8388608;

// "HTTP %d" with `status`, of kPiholeHTTPErrorKind.
Error piholeHTTPError(int status);
// `message` of kPiholeAuthErrorKind: "login refused", "SSH host is missing"
// or "cannot read Pi-hole password over SSH".
Error piholeAuthError(std::string message);
// "Pi-hole has been removed or closed", of kPiholeRetiredKind.
inline const Error errPiholeRetired{kPiholeRetiredKind, 0, "Pi-hole has been removed or closed"};

// A new HTTP client with the settings of every Pi-hole client: HTTP/1.1, TLS
// 1.2 or newer verified against the system store for `tlsServerName` (the
// URL's host when empty), no proxy, no redirects, no compression, no cookies,
// keep-alive (4 idle, 30 s), dialling only the addresses that `fleetResolve`
// gives for the URL's host, IPv4 first, each attempt, the answer's header and
// the whole exchange within `exchangeTimeout`. The programs keep the 6
// seconds; a test whose exchanges must succeed on a busy machine gives more.
HTTPClient newPiholeHTTPClient(std::string tlsServerName,
                               Clock::duration exchangeTimeout = kPiholeExchangeTimeout);

struct pihole {
  explicit pihole(hostConfig config, Clock::duration exchangeTimeout = kPiholeExchangeTimeout);

  std::atomic<bool> retired{false};                 // set once by Remove or Close, never cleared
  const hostConfig cfg;                             // as loaded; never changed
  std::mutex mu;                                    // the host lock
  std::shared_mutex cacheMu;                        // guards version, admin, adminAt
  HTTPClient client;                                // this Pi-hole's own client
  std::string sid;                                  // the session id; empty: no session (under mu)
  std::optional<json::object> version;              // component versions
  std::optional<json::object> admin;                // admin data
  std::chrono::system_clock::time_point adminAt{};  // last admin refresh; zero: never
  // Counts the changes of version, admin and adminAt: raised under cacheMu by
  // every writer, so a document built from the cache knows when it is stale.
  std::atomic<std::uint64_t> cacheGeneration{0};
  // adminAt on the steady clock, which the age of the admin data is counted
  // on, so that a step of the wall clock neither stops nor hastens refreshes.
  // Under mu.
  std::optional<Clock::time_point> adminRefreshed;

  // One REST exchange: `method` on scheme://ip/api + `path` (path with its
  // query, "/stats/summary"), Content-Type application/json, X-FTL-SID when a
  // session is held, `body` encoded when given. Returns the answer's JSON
  // object (an empty one for an empty or white-space body). Errors:
  // errPiholeRetired (no request sent; never for "DELETE"), the transport's
  // (time-outs are deadline errors), piholeHTTPError, "Pi-hole response
  // exceeds 8 MiB", "Pi-hole sent invalid JSON".
  Result<json::object> http(const ContextPtr& ctx, std::string_view method, std::string_view path,
                            const json::object* body = nullptr);

  // The password to log in with, looked up afresh: `password`, else the
  // environment variable named by `env`, else (with `ssh_cli_pw` true) the
  // trimmed output of /etc/pihole/cli_pw read over SSH, else empty.
  Result<std::string> password(const ContextPtr& ctx);

  // Logs in and keeps the session id. Under `mu`. Errors: errPiholeRetired,
  // the password's error, piholeAuthError "login refused".
  Status login(const ContextPtr& ctx);

  // GET `path`, with one re-login after an answer 401. Under `mu`.
  Result<json::object> get(const ContextPtr& ctx, std::string_view path);

  // Takes the host lock (trying every 10 ms until `ctx` ends, never waiting
  // on it) and logs out; gives up silently when `ctx` ends first.
  void logout(const ContextPtr& ctx);

  // Ends the session when one is held (DELETE /api/auth); the id is cleared
  // after success, 401 or 404, and kept after any other failure. Under `mu`.
  void logoutLocked(const ContextPtr& ctx);

  // For a retired Pi-hole: logs out within 2 seconds of its own and closes
  // the client's idle connections. Under `mu`.
  void cleanupRetiredLocked();
};

// A new `pihole` for `config`: not retired, no session, an empty admin cache,
// its client's limits `exchangeTimeout` (see newPiholeHTTPClient).
std::shared_ptr<pihole> newPihole(hostConfig config,
                                  Clock::duration exchangeTimeout = kPiholeExchangeTimeout);

}  // namespace ombrel
