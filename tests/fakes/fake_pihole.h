// A fake Pi-hole v6 for tests: a real HTTP/1.1 server (plain or TLS) on one
// loopback address and port that speaks the REST API under /api the way a
// real Pi-hole does: POST/GET/DELETE /api/auth with sessions (the id in
// X-FTL-SID, the header "sid" or ?sid=), 16 seats, a login rate limit, no
// password ("no password set"), an app password, two-factor login, the exact
// 401/429 answer bodies, and canned answers for the seven statistics
// resources, /info/version, /lists and /domains/{allow|deny}/{exact|regex}.
// Every JSON answer carries "took". Connections are kept alive, and answers
// go out as a real Pi-hole's web server writes them: the status line and each
// header line in a write (with TLS, a record) of its own, then the body, with
// Nagle's algorithm on, so that on a kept-alive connection every write after
// the first waits for the client's acknowledgement of the one before.
//
// Per-test knobs: rules by path (a delay before the header or the body, a
// hold until the test releases it, a forced status with a Location, a raw
// body in place of the answer, for all or the next N requests), replaced
// canned answers, sessions expired on demand. Everything received is logged
// with the id of the TCP connection that carried it, so tests can see
// keep-alive reuse.
//
// A held answer lets a test act while an exchange is in flight, however slow
// the machine: the test waits until the request is in the log (from then on
// its answer, made as usual, waits for the next release), does what it means
// to do while the client waits, and calls release():
//
//   fake->addRule({.path = "/api/auth", .hold = true, .times = 1});
//   ... start the exchange on another thread ...
//   wait until fake->requests("POST", "/api/auth").size() == 1
//   ... act ...
//   fake->release();
//
// A held answer that is never released waits until the fake stops, which
// outlasts any client's time limit.
//
// The program `fake-pihole` (fake_pihole_main.cpp) runs one for end-to-end
// tests; its control paths under "/__fake/" (never logged) read the log and
// change the knobs: GET requests, POST rules (one rule object), DELETE rules,
// POST answers ({"path", "answer"}), POST expire, POST release.
//
// All methods are thread-safe; the server runs on threads of its own until
// the object is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ombrel {

// One request as the fake read it.
struct FakePiholeRequest {
  std::uint64_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // `target` without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// A knob for the requests whose target or path (target without query) is
// `path`, and whose method is `method` (any when empty).
struct FakePiholeRule {
  std::string method{};
  std::string path{};
  std::chrono::milliseconds delay{0};  // before the answer's header
  // Holds the answer (before `delay`) until release() or the fake's stop.
  bool hold = false;
  std::chrono::milliseconds bodyDelay{0};  // between the header and the body
  int status = 0;                          // > 0: answer this status, not the Pi-hole's own
  std::string location{};                  // a Location header for the forced answer
  std::optional<std::string> body{};       // a raw body for the forced answer
  int times = -1;                          // requests it applies to; -1: every one

  // True when the rule replaces the answer (a status or a body), so the
  // request is not processed (no session is made or ended).
  bool replaces() const { return status > 0 || body.has_value(); }
};

struct FakePiholeOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  int port = 0;                       // 0: a free port
  std::string password{};             // empty: no password set
  std::string appPassword{};          // empty: none
  bool totp = false;                  // two-factor login for the main password
  int totpCode = 424242;              // the one code accepted (once) with `totp`
  int maxSessions = 16;
  int loginChecksPerSecond = 3;  // password checks per second; 0: no limit
  std::chrono::seconds sessionTimeout{1800};
  std::string tlsCertFile{};  // both set: TLS
  std::string tlsKeyFile{};
  std::vector<FakePiholeRule> rules{};
  std::map<std::string, json::value> answers{};  // by target or path, in place of the canned ones
};

// Reads options from a JSON object (the config file of `fake-pihole`):
// members address, port, password, app_password, totp, totp_code,
// max_sessions, login_checks_per_second, session_timeout_s, tls_cert,
// tls_key, rules (objects: method, path, delay_ms, body_delay_ms, hold,
// status, location, body, body_bytes (a JSON object of exactly that many
// bytes), times) and answers (an object of path to answer).
Result<FakePiholeOptions> fakePiholeOptionsFromJSON(const json::value& config);
// One rule from its JSON object (see above).
Result<FakePiholeRule> fakePiholeRuleFromJSON(const json::value& rule);

// A JSON object text of exactly `bytes` bytes (at least 8): {"pad":"xx..."}.
std::string fakeJSONBodyOfSize(std::size_t bytes);

class FakePihole {
 public:
  static Result<std::unique_ptr<FakePihole>> start(FakePiholeOptions options);
  ~FakePihole();
  FakePihole(const FakePihole&) = delete;
  FakePihole& operator=(const FakePihole&) = delete;

  int port() const;
  // "127.0.0.1:8080" or "[::1]:8080": the address text for a hosts entry.
  std::string address() const;
  // "http://" or "https://" and address().
  std::string url() const;

  void addRule(FakePiholeRule rule);
  void clearRules();
  // Replaces the canned answer for a target or path.
  void setAnswer(const std::string& path, json::value answer);
  // Every session now answers "session expired".
  void expireSessions();
  // Lets the held answers of every request logged so far go out; a held
  // request logged after the call waits for the next release().
  void release();
  // The ids of the sessions that are still valid.
  std::vector<std::string> sessions() const;
  // Every request read so far, in order (control paths left out).
  std::vector<FakePiholeRequest> requests() const;
  // The requests for `path` (target or path), in order.
  std::vector<FakePiholeRequest> requests(std::string_view method, std::string_view path) const;
  void clearRequests();

 private:
  struct Impl;
  explicit FakePihole(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel
