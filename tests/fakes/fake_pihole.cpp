/*
 * Runs an HTTP or HTTPS server for tests that imitates a DNS blocker's web API on one address,
 * with logins, sessions and canned statistics. An acceptor thread hands each accepted socket to a
 * thread of its own, which reads requests, builds each answer through handle() and writes it back.
 * Each request first meets the test's rules, matched in insertion order by target or path and by
 * method, which may replace the answer or add a delay or a hold until release(); otherwise api()
 * checks the session and serves a configured answer or a canned one. One mutex in Impl guards the
 * rules, answers, sessions, rate-limit state and request log, which both the public methods and
 * the /__fake/ control paths read and change. Stopping sets a flag, wakes waiters through a
 * condition variable and an eventfd, and shuts down live sockets so every thread ends before the
 * descriptors close.
 */
#include "fakes/fake_pihole.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/ip.h"

namespace ombrel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes of request head that may be buffered without finding the blank line; past it readRequest
// gives up. The check runs before each read, so the buffer can grow by up to one read of 16384
// bytes beyond it.
constexpr std::size_t kRequestHeadLimit = 16384;
// Largest accepted Content-Length, 1 MiB; a larger declared body ends the connection without any
// answer.
constexpr std::size_t kRequestBodyLimit = 1 << 20;

// Comparing sizes first keeps strncasecmp from reading past either view; only ASCII case is
// folded.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first header whose name matches without regard to case wins, so a repeated header yields its
// first value.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

// Strips only spaces and tabs, the whitespace that may surround a header name or value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codes missing from this list, such as 304 or 503, still get a status line, with "Status" as the
// reason phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One answer as it goes out.
struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
  // Waited before anything is written, so the client sees neither the status line nor a header
  // until it has passed.
  milliseconds delay{0};
  // Waited after the last header line and before the body.
  milliseconds bodyDelay{0};
  // Held until release() has been called more than `releasesBefore` times.
  bool hold = false;
  // The number of release() calls already made when the request arrived; see holdUntilReleased.
  std::uint64_t releasesBefore = 0;
};

// Adds a "took" member holding the seconds since `started`, replacing any "took" the body already
// had, and labels the body as UTF-8 JSON.
Answer jsonAnswer(int status, json::object body, Clock::time_point started) {
  double took = std::chrono::duration<double>(Clock::now() - started).count();
  body["took"] = took;
  return Answer{status, {{"Content-Type", "application/json; charset=utf-8"}}, writeJSON(body)};
}

// Passing nullptr as `hint` writes JSON null.
json::object errorObject(std::string_view key, std::string_view message, json::value hint) {
  return json::object{{"error", json::object{{"key", key}, {"message", message}, {"hint", hint}}}};
}

// boost::json::parse without an error code throws on bad input, so every literal passed here must
// be valid JSON.
json::value parseLiteral(std::string_view text) {
  return boost::json::parse(text);
}

// The canned answers: a small home network with plausible numbers.
json::value cannedSummary() {
  return parseLiteral(R"({"queries":{"total":48213,"blocked":7342,"percent_blocked":15.228,
    "unique_domains":3120,"forwarded":29876,"cached":10995,"frequency":0.56,
    "types":{"A":30112,"AAAA":14020,"ANY":0,"SRV":12,"SOA":4,"PTR":3101,"TXT":40,"NAPTR":0,
      "MX":0,"DS":0,"RRSIG":0,"DNSKEY":0,"NS":2,"SVCB":0,"HTTPS":922,"OTHER":0},
    "status":{"UNKNOWN":0,"GRAVITY":7001,"FORWARDED":29876,"CACHE":10995,"REGEX":300,
      "DENYLIST":41,"EXTERNAL_BLOCKED_IP":0,"EXTERNAL_BLOCKED_NULL":0,"EXTERNAL_BLOCKED_NXRA":0,
      "GRAVITY_CNAME":0,"REGEX_CNAME":0,"DENYLIST_CNAME":0,"RETRIED":0,"RETRIED_DNSSEC":0,
      "IN_PROGRESS":0,"DBBUSY":0,"SPECIAL_DOMAIN":0,"CACHE_STALE":0,"EXTERNAL_BLOCKED_EDE15":0},
    "replies":{"UNKNOWN":0,"NODATA":1203,"NXDOMAIN":811,"CNAME":9120,"IP":36020,"DOMAIN":3101,
      "RRNAME":0,"SERVFAIL":3,"REFUSED":0,"NOTIMP":0,"OTHER":0,"DNSSEC":0,"NONE":0,"BLOB":955}},
    "clients":{"active":14,"total":21},
    "gravity":{"domains_being_blocked":148233,"last_update":1734500000}})");
}

json::value cannedHistory() {
  json::array points;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Current time in seconds rounded down to a multiple of 600, so every timestamp falls on a
  // ten-minute boundary.
  std::int64_t end = std::chrono::duration_cast<std::chrono::seconds>(now).count() / 600 * 600;
  // Builds 145 points, from 144 steps back up to the rounded current time.
  for (int i = 144; i >= 0; --i) {
    // Worked example for i = 144: 144 * 37 = 5328, 5328 % 211 = 53, so total is 353, blocked 50,
    // cached 88 and forwarded 215.
    std::int64_t total = 300 + (i * 37) % 211;
    std::int64_t blocked = total / 7;
    std::int64_t cached = total / 4;
    points.push_back(json::object{{"timestamp", end - i * 600},
                                  {"total", total},
                                  {"cached", cached},
                                  {"blocked", blocked},
                                  {"forwarded", total - blocked - cached}});
  }
  return json::object{{"history", std::move(points)}};
}

json::value cannedTopDomains(bool blocked) {
  if (blocked) {
    return parseLiteral(R"({"domains":[{"domain":"ads.example.net","count":1822},
      {"domain":"tracker.example.com","count":960},{"domain":"telemetry.example.org","count":411}],
      "total_queries":48213,"blocked_queries":7342})");
  }
  return parseLiteral(R"({"domains":[{"domain":"connectivity-check.example.com","count":4120},
    {"domain":"api.example.org","count":2210},{"domain":"cdn.example.net","count":1730}],
    "total_queries":48213,"blocked_queries":7342})");
}

json::value cannedTopClients() {
  return parseLiteral(R"({"clients":[{"ip":"192.168.1.20","name":"laptop.lan","count":12011},
    {"ip":"192.168.1.31","name":"phone.lan","count":8022},{"ip":"192.168.1.40","name":"","count":2301}],
    "total_queries":48213,"blocked_queries":7342})");
}

json::value cannedUpstreams() {
  return parseLiteral(R"({"upstreams":[
    {"ip":"blocklist","name":"blocklist","port":-1,"count":7342,"statistics":{"response":0,"variance":0}},
    {"ip":"cache","name":"cache","port":-1,"count":10995,"statistics":{"response":0,"variance":0}},
    {"ip":"9.9.9.9","name":"dns9.quad9.net","port":53,"count":29876,
     "statistics":{"response":0.0213,"variance":0.0031}}],
    "forwarded_queries":29876,"total_queries":48213})");
}

json::value cannedVersion() {
  return parseLiteral(R"({"version":{
    "core":{"local":{"branch":"master","version":"v6.1","hash":"a1b2c3d4"},
            "remote":{"version":"v6.1","hash":"a1b2c3d4"}},
    "web":{"local":{"branch":"master","version":"v6.1","hash":"e5f6a7b8"},
           "remote":{"version":"v6.1","hash":"e5f6a7b8"}},
    "ftl":{"local":{"branch":"master","version":"v6.1","hash":"c9d0e1f2","date":"2025-03-01 10:00:00 +0000"},
           "remote":{"version":"v6.1","hash":"c9d0e1f2"}},
    "docker":{"local":null,"remote":null}}})");
}

json::value cannedLists() {
  return parseLiteral(R"({"lists":[{"address":"https://lists.example.org/hosts.txt","type":"block",
    "comment":"Default list","groups":[0],"enabled":true,"id":1,"date_added":1700000000,
    "date_modified":1700000000,"date_updated":1734400000,"number":148233,"invalid_domains":2,
    "abp_entries":0,"status":2}]})");
}

// One rule in force and, after it, one that the user switched off (FTL still
// lists it, with `enabled` false).
json::value cannedDomains(std::string_view type, std::string_view kind) {
  // Example: type "deny" with kind "regex" gives "(^|\.)example-deny\.com$" and
  // "(^|\.)off-example-deny\.com$"; type "allow" with kind "exact" gives "allow.example.com" and
  // "off-allow.example.com".
  auto rule = [&](std::string_view name, bool enabled, int id) {
    std::string domain = kind == "regex" ? "(^|\\.)" + std::string(name) + "\\.com$"
                                         : std::string(name) + ".example.com";
    return json::object{{"domain", domain},
                        {"unicode", domain},
                        {"type", type},
                        {"kind", kind},
                        {"comment", nullptr},
                        {"groups", json::array{0}},
                        {"enabled", enabled},
                        {"id", id},
                        {"date_added", 1700000000},
                        {"date_modified", 1700000000}};
  };
  const std::string name = kind == "regex" ? "example-" + std::string(type) : std::string(type);
  return json::object{{"domains", json::array{rule(name, true, 1), rule("off-" + name, false, 2)}}};
}

// Each call builds a fresh body. `query` is the target from its '?' on, or empty; nullopt for any
// path not listed here lets api() answer 404.
std::optional<json::value> cannedAnswer(std::string_view path, std::string_view query) {
  if (path == "/api/stats/summary") return cannedSummary();
  if (path == "/api/dns/blocking") return parseLiteral(R"({"blocking":"enabled","timer":null})");
  if (path == "/api/history") return cannedHistory();
  // A plain substring test, so "?count=10&blocked=true" picks the blocked list as well.
  if (path == "/api/stats/top_domains")
    return cannedTopDomains(query.find("blocked=true") != std::string_view::npos);
  if (path == "/api/stats/top_clients") return cannedTopClients();
  if (path == "/api/stats/upstreams") return cannedUpstreams();
  if (path == "/api/info/version") return cannedVersion();
  if (path == "/api/lists") return cannedLists();
  // Matches exactly the four paths /api/domains/{allow,deny}/{exact,regex}.
  for (std::string_view type : {"allow", "deny"}) {
    for (std::string_view kind : {"exact", "regex"}) {
      if (path == "/api/domains/" + std::string(type) + "/" + std::string(kind))
        return cannedDomains(type, kind);
    }
  }
  return std::nullopt;
}

std::string randomToken() {
  unsigned char bytes[16];
  // 16 random bytes encode to 24 base64 characters ending in "=="; the 32-byte buffer also holds
  // the NUL that EVP_EncodeBlock writes after them.
  RAND_bytes(bytes, sizeof(bytes));
  unsigned char text[32];
  int n = EVP_EncodeBlock(text, bytes, sizeof(bytes));
  // Pi-hole writes 22 characters and one "=".
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n) - 1);
}

// Example: query "a=1&sid=abc" with name "sid" yields "abc", while "sidx=1" does not match because
// '=' must follow the name at once. Returns "" when the name is absent or its value is empty;
// nothing is percent-decoded.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Waits until `fd` is readable or the server stops. Returns false on stop.
bool waitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop descriptor is tested before `fd`, so a stop wins when both are ready at once.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    // Any event on `fd`, hang-up and error included, counts as readable so that the read that
    // follows reports the end.
    if (fds[0].revents != 0) return true;
  }
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, int stopFd, SSL* ssl) : fd_(fd), stopFd_(stopFd), ssl_(ssl) {}

  // Some bytes into `out`; false at the end of the stream, an error or a stop.
  bool readSome(std::string& out) {
    // TLS can already hold decrypted bytes that a poll on the socket would not signal; polling
    // only when SSL_pending is zero avoids waiting on data already received.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      if (!waitReadable(fd_, stopFd_)) return false;
    }
    char buf[16384];
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buf, sizeof(buf));
    } else {
      do n = ::recv(fd_, buf, sizeof(buf), 0);
      while (n < 0 && errno == EINTR);
    }
    // Zero and negative results from recv or SSL_read both end the connection; the kind of failure
    // is not told apart.
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
        n = SSL_write(ssl_, data.data(),
                      static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      } else {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on plain sockets; TLS writes rely
        // on the signal mask set in serve().
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  int stopFd_;
  SSL* ssl_;
};

// Reads one request; false when the connection ends or sends no valid request.
bool readRequest(Connection& conn, std::string& buffer, FakePiholeRequest& req, bool& keepAlive) {
  std::size_t headEnd;
  // `buffer` can already hold a pipelined request left over from the previous call, so what is
  // buffered is searched before any read.
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kRequestHeadLimit || !conn.readSome(buffer)) return false;
  }
  std::string_view head(buffer.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  // The first and last spaces split "GET /api/x?y=1 HTTP/1.1" into method, target and version; a
  // line with one space gives sp2 == sp1 and is refused.
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string version(requestLine.substr(sp2 + 1));
  // The query string is dropped: target "/api/history?from=1" gives path "/api/history".
  req.path = req.target.substr(0, req.target.find('?'));
  // `req` is reused for every request on one connection, so old headers must go; the other fields
  // are overwritten below.
  req.headers.clear();
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    std::size_t colon = line.find(':');
    // A header line without a colon is skipped rather than refused.
    if (colon != std::string_view::npos)
      req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  std::size_t length = 0;
  if (auto cl = findHeader(req.headers, "Content-Length")) {
    char* endp = nullptr;
    length = std::strtoull(cl->c_str(), &endp, 10);
    // The value must be digits through to its end, so "12abc" or an empty value is refused, as is
    // anything above the body limit.
    if (endp == cl->c_str() || *endp != '\0' || length > kRequestBodyLimit) return false;
  }
  // Chunked or other encoded bodies are not supported; any Transfer-Encoding ends the connection
  // unanswered.
  if (findHeader(req.headers, "Transfer-Encoding")) return false;
  std::size_t bodyStart = headEnd + 4;
  while (buffer.size() < bodyStart + length) {
    if (!conn.readSome(buffer)) return false;
  }
  req.body = buffer.substr(bodyStart, length);
  // Removes only this request, keeping any bytes of the next one for the following call.
  buffer.erase(0, bodyStart + length);
  auto connection = findHeader(req.headers, "Connection");
  // HTTP/1.1 stays open unless "Connection: close"; any other version, such as HTTP/1.0, stays
  // open only with "Connection: keep-alive".
  keepAlive = version == "HTTP/1.1" ? !(connection && equalFold(*connection, "close"))
                                    : (connection && equalFold(*connection, "keep-alive"));
  return true;
}

json::value requestToJSON(const FakePiholeRequest& r) {
  json::array headers;
  // Headers become [name, value] pairs so their order and duplicates survive.
  for (const auto& [n, v] : r.headers) headers.push_back(json::array{n, v});
  return json::object{{"connection", r.connection}, {"method", r.method},
                      {"target", r.target},         {"path", r.path},
                      {"headers", headers},         {"body", r.body}};
}

Result<std::string> stringMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  // Absent and null members both give "", so callers cannot tell them from an empty string.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return fail("fake Pi-hole: " + std::string(name) + " must be a string");
  return std::string(v->get_string());
}

Result<std::int64_t> numberMember(const json::object& o, std::string_view name, std::int64_t dflt) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return dflt;
  // Doubles are truncated toward zero, so 2.9 becomes 2.
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return fail("fake Pi-hole: " + std::string(name) + " must be a number");
}

}  // namespace

// Matches the name without regard to case and returns the first such header.
std::optional<std::string> FakePiholeRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

std::string fakeJSONBodyOfSize(std::size_t bytes) {
  constexpr std::string_view open = R"({"pad":")";
  constexpr std::string_view close = R"("})";
  // `{"pad":"` is 8 characters and `"}` is 2, so bytes = 100 gives 90 x's and exactly 100 bytes;
  // anything under 10 still gives the 10-byte `{"pad":""}`.
  std::size_t fill = bytes > open.size() + close.size() ? bytes - open.size() - close.size() : 0;
  return std::string(open) + std::string(fill, 'x') + std::string(close);
}

// Members not read here are ignored. Status 0 means none was given; times -1 keeps the rule for
// every match, since takeRule counts down only positive values.
Result<FakePiholeRule> fakePiholeRuleFromJSON(const json::value& value) {
  if (!value.is_object()) return fail("fake Pi-hole: a rule must be an object");
  const json::object& o = value.get_object();
  FakePiholeRule rule;
  auto method = stringMember(o, "method");
  if (!method) return fail(method.error());
  auto path = stringMember(o, "path");
  if (!path) return fail(path.error());
  auto location = stringMember(o, "location");
  if (!location) return fail(location.error());
  auto delay = numberMember(o, "delay_ms", 0);
  if (!delay) return fail(delay.error());
  auto bodyDelay = numberMember(o, "body_delay_ms", 0);
  if (!bodyDelay) return fail(bodyDelay.error());
  auto status = numberMember(o, "status", 0);
  if (!status) return fail(status.error());
  auto times = numberMember(o, "times", -1);
  if (!times) return fail(times.error());
  auto bodyBytes = numberMember(o, "body_bytes", -1);
  if (!bodyBytes) return fail(bodyBytes.error());
  // A hold set here makes handle() keep the answer until a later release().
  if (const json::value* hold = o.if_contains("hold"); hold != nullptr && !hold->is_null()) {
    if (!hold->is_bool()) return fail("fake Pi-hole: hold must be true or false");
    rule.hold = hold->get_bool();
  }
  rule.method = *method;
  rule.path = *path;
  rule.location = *location;
  rule.delay = milliseconds(*delay);
  rule.bodyDelay = milliseconds(*bodyDelay);
  rule.status = static_cast<int>(*status);
  rule.times = static_cast<int>(*times);
  if (const json::value* body = o.if_contains("body"); body != nullptr && !body->is_null()) {
    if (!body->is_string()) return fail("fake Pi-hole: body must be a string");
    rule.body = std::string(body->get_string());
  }
  // A non-negative body_bytes replaces any "body" string given alongside it.
  if (*bodyBytes >= 0) rule.body = fakeJSONBodyOfSize(static_cast<std::size_t>(*bodyBytes));
  return rule;
}

Result<FakePiholeOptions> fakePiholeOptionsFromJSON(const json::value& config) {
  if (!config.is_object()) return fail("fake Pi-hole: the configuration must be an object");
  const json::object& o = config.get_object();
  FakePiholeOptions options;
  // An absent, null or empty string leaves the default already in `out`.
  auto text = [&](std::string_view name, std::string& out) -> Status {
    auto v = stringMember(o, name);
    if (!v) return fail(v.error());
    if (!v->empty()) out = *v;
    return {};
  };
  // The member's current value serves as the default, so absent members keep it; the result is
  // cast back to the member's own type.
  auto number = [&](std::string_view name, auto& out) -> Status {
    auto v = numberMember(o, name, static_cast<std::int64_t>(out));
    if (!v) return fail(v.error());
    out = static_cast<std::remove_reference_t<decltype(out)>>(*v);
    return {};
  };
  // Parsed through a plain int64 of seconds because sessionTimeout is a duration; converted back
  // after the loop.
  std::int64_t timeout = options.sessionTimeout.count();
  // Every call in the braced list runs, in order, before the loop starts, so all members are
  // parsed; the loop then reports the first failure.
  for (const Status& s :
       {text("address", options.address), number("port", options.port),
        text("password", options.password), text("app_password", options.appPassword),
        number("totp_code", options.totpCode), number("max_sessions", options.maxSessions),
        number("login_checks_per_second", options.loginChecksPerSecond),
        number("session_timeout_s", timeout), text("tls_cert", options.tlsCertFile),
        text("tls_key", options.tlsKeyFile)}) {
    if (!s) return fail(s.error());
  }
  options.sessionTimeout = std::chrono::seconds(timeout);
  if (const json::value* totp = o.if_contains("totp"); totp != nullptr && !totp->is_null()) {
    if (!totp->is_bool()) return fail("fake Pi-hole: totp must be true or false");
    options.totp = totp->get_bool();
  }
  if (const json::value* rules = o.if_contains("rules"); rules != nullptr && !rules->is_null()) {
    if (!rules->is_array()) return fail("fake Pi-hole: rules must be a list");
    for (const json::value& r : rules->get_array()) {
      auto rule = fakePiholeRuleFromJSON(r);
      if (!rule) return fail(rule.error());
      options.rules.push_back(std::move(*rule));
    }
  }
  if (const json::value* answers = o.if_contains("answers");
      answers != nullptr && !answers->is_null()) {
    if (!answers->is_object()) return fail("fake Pi-hole: answers must be an object");
    // Values are stored as given; api() adds "took" only to objects and sends anything else
    // unchanged.
    for (const auto& [path, answer] : answers->get_object()) options.answers[path] = answer;
  }
  return options;
}

struct FakePihole::Impl {
  struct Session {
    std::string csrf;
    Clock::time_point lastUsed;
    // Once set, stays set: a later request never revives the session.
    bool expired = false;
  };
  enum class SessionState { kMissing, kUnknown, kExpired, kValid };

  FakePiholeOptions options;
  // The listening socket; together with stopFd it is closed by the destructor, also when start()
  // fails part way.
  int listenFd = -1;
  int stopFd = -1;  // an eventfd, readable once the server stops
  // The port actually bound, read back after bind so a requested port of 0 reports the one the
  // kernel chose.
  int port = 0;
  // Null means plain HTTP; set only when a certificate or key file is configured.
  SSL_CTX* tls = nullptr;

  mutable std::mutex mu;                  // guards everything below
  std::condition_variable stopOrRelease;  // notified at the stop and at each release
  bool stopping = false;
  std::vector<FakePiholeRule> rules;
  std::map<std::string, json::value> answers;
  std::map<std::string, Session> sessions;
  // Times of accepted password checks within the last second, oldest first.
  std::deque<Clock::time_point> passwordChecks;
  // TOTP codes already accepted; each one logs in only once.
  std::set<int> usedTotpCodes;
  std::vector<FakePiholeRequest> log;
  std::uint64_t releases = 0;  // calls of release() so far
  std::uint64_t nextConnection = 1;
  // Sockets still being served, shut down at stop so blocked reads and writes return.
  std::set<int> liveFds;
  // One thread per accepted connection; the vector is never pruned while running and is joined
  // only at destruction.
  std::vector<std::jthread> connections;
  std::jthread acceptor;

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Done under `mu` so that serve() cannot close a socket, letting its number be reused, while
      // it is being shut down here.
      for (int fd : liveFds) ::shutdown(fd, SHUT_RDWR);
    }
    stopOrRelease.notify_all();
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      // Nothing ever reads the eventfd back, so it stays readable and wakes every waitReadable
      // call, present and future.
      [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof(one));
    }
    // The acceptor appends to `connections`, so it must end before that vector is cleared.
    if (acceptor.joinable()) acceptor.join();
    // Clearing destroys each jthread, which joins it.
    connections.clear();
    if (listenFd >= 0) ::close(listenFd);
    if (stopFd >= 0) ::close(stopFd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // Waits `d` unless the server stops first. Returns false on stop.
  bool pause(milliseconds d) {
    if (d <= milliseconds::zero()) return true;
    std::unique_lock lock(mu);
    // wait_for with a predicate returns that predicate's value; a release() wakes it, but it
    // sleeps again until `d` has passed.
    return !stopOrRelease.wait_for(lock, d, [&] { return stopping; });
  }

  // Waits until release() has been called more than `before` times or the
  // server stops. Returns false on stop.
  bool holdUntilReleased(std::uint64_t before) {
    std::unique_lock lock(mu);
    // Example: two release() calls before the request arrived give before = 2; the third call
    // frees it along with every other request recorded with 2 or less.
    stopOrRelease.wait(lock, [&] { return stopping || releases > before; });
    return !stopping;
  }

  void acceptLoop() {
    while (waitReadable(listenFd, stopFd)) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and the loop waits for the next connection or the stop.
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      // Checked under `mu` so that no connection is added after the destructor has shut down the
      // live sockets.
      if (stopping) {
        ::close(fd);
        break;
      }
      liveFds.insert(fd);
      std::uint64_t id = nextConnection++;
      connections.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, std::uint64_t id) {
    // A peer gone mid-write must give EPIPE here, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask is per thread, so it covers exactly this connection's thread for its whole life.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
    }
    // A failed TLS handshake skips straight to cleanup without any answer.
    if (ssl == nullptr || SSL_accept(ssl) == 1) {
      Connection conn(fd, stopFd, ssl);
      std::string buffer;
      FakePiholeRequest req;
      bool keepAlive = true;
      // readRequest updates keepAlive from each request, so a request carrying "Connection: close"
      // is answered and then ends the loop.
      while (keepAlive && readRequest(conn, buffer, req, keepAlive)) {
        req.connection = id;
        Answer answer = handle(req);
        // The order is fixed: hold first, then the delay, then the write.
        if (answer.hold && !holdUntilReleased(answer.releasesBefore)) break;
        if (!pause(answer.delay)) break;
        if (!writeAnswer(conn, answer, keepAlive)) break;
      }
    }
    if (ssl != nullptr) SSL_free(ssl);
    std::lock_guard lock(mu);
    // Erased and closed under `mu`, matching the destructor, which shuts down only sockets still
    // in liveFds.
    liveFds.erase(fd);
    ::close(fd);
  }

  // Writes the answer as a real Pi-hole's web server does: the status line
  // and every header line each in a write of its own (with TLS, a record of
  // its own), then the body, with Nagle's algorithm left on. On a kept-alive
  // connection each of these small writes waits until the client has
  // acknowledged the one before. False when the connection fails or the
  // server stops.
  bool writeAnswer(Connection& conn, const Answer& answer, bool keepAlive) {
    std::vector<std::string> lines;
    lines.push_back("HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(reasonPhrase(answer.status)) + "\r\n");
    for (const auto& [n, v] : answer.headers) lines.push_back(n + ": " + v + "\r\n");
    // 204 and 304 answers carry no Content-Length.
    if (answer.status != 204 && answer.status != 304)
      lines.push_back("Content-Length: " + std::to_string(answer.body.size()) + "\r\n");
    // Always sent after the answer's own headers, so an answer that sets Connection itself goes
    // out with two such lines.
    lines.push_back(keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
    lines.push_back("\r\n");
    for (const std::string& line : lines) {
      if (!conn.writeAll(line)) return false;
    }
    // The body delay falls between the blank line and the body; an empty body is never written.
    return pause(answer.bodyDelay) && (answer.body.empty() || conn.writeAll(answer.body));
  }

  std::optional<FakePiholeRule> takeRule(const FakePiholeRequest& req) {
    std::lock_guard lock(mu);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      // A rule's path may equal the whole target, query included, or the path alone; an empty
      // method matches every method.
      if ((it->path != req.target && it->path != req.path) ||
          (!it->method.empty() && it->method != req.method))
        continue;
      FakePiholeRule rule = *it;
      // The copy is taken before the count drops: times = 2 matches twice and is then erased,
      // while zero or negative counts are never removed.
      if (it->times > 0 && --it->times == 0) rules.erase(it);
      return rule;
    }
    return std::nullopt;
  }

  Answer handle(const FakePiholeRequest& req) {
    Clock::time_point started = Clock::now();
    // Control requests are neither logged nor matched against rules.
    if (req.path.starts_with("/__fake/")) return control(req, started);
    std::uint64_t releasesBefore;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      // Read on arrival, so only release() calls made after this point can free a hold.
      releasesBefore = releases;
    }
    std::optional<FakePiholeRule> rule = takeRule(req);
    Answer answer;
    if (rule && rule->replaces()) {
      // A status of 0 means none was set and becomes 200.
      answer.status = rule->status > 0 ? rule->status : 200;
      if (rule->body) {
        answer.body = *rule->body;
        answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      } else if (answer.status >= 400) {
        // jsonAnswer rebuilds the whole answer and keeps the status; an answer below 400 with no
        // body has an empty body.
        answer =
            jsonAnswer(answer.status, errorObject("forced", "Forced answer", nullptr), started);
      }
      // Added after the body is settled so that jsonAnswer cannot drop it.
      if (!rule->location.empty()) answer.headers.emplace_back("Location", rule->location);
    } else {
      answer = api(req, started);
    }
    // Delays and the hold come from any matching rule, whether or not it replaced the answer.
    if (rule) {
      answer.delay = rule->delay;
      answer.bodyDelay = rule->bodyDelay;
      answer.hold = rule->hold;
      answer.releasesBefore = releasesBefore;
    }
    return answer;
  }

  std::string sessionID(const FakePiholeRequest& req) const {
    // The X-FTL-SID header wins over a "sid" header, which wins over a sid query parameter.
    if (auto sid = req.header("X-FTL-SID")) return *sid;
    if (auto sid = req.header("sid")) return *sid;
    std::size_t q = req.target.find('?');
    return q == std::string::npos ? ""
                                  : queryValue(std::string_view(req.target).substr(q + 1), "sid");
  }

  // Looks the session up and, when valid, extends it. Under `mu`.
  SessionState sessionState(const std::string& sid, Clock::time_point now) {
    if (sid.empty()) return SessionState::kMissing;
    auto it = sessions.find(sid);
    if (it == sessions.end()) return SessionState::kUnknown;
    // Expiry slides with use. With a 300-second timeout, a session last used at 0 s is still valid
    // at 299 s, but a request at 301 s marks it expired for good.
    if (it->second.expired || now - it->second.lastUsed > options.sessionTimeout) {
      it->second.expired = true;
      return SessionState::kExpired;
    }
    it->second.lastUsed = now;
    return SessionState::kValid;
  }

  std::size_t activeSessions(Clock::time_point now) {
    std::size_t n = 0;
    for (const auto& [sid, s] : sessions) {
      // Expired sessions stay in the map; they are only skipped when counting.
      if (!s.expired && now - s.lastUsed <= options.sessionTimeout) ++n;
    }
    return n;
  }

  json::object sessionObject(bool valid, json::value sid, std::int64_t validity,
                             std::string_view message, const std::string* csrf = nullptr) const {
    // Members go out in the order valid, totp, sid, csrf (when given), validity, message.
    json::object s{{"valid", valid}, {"totp", options.totp}, {"sid", sid}};
    if (csrf != nullptr) s["csrf"] = *csrf;
    s["validity"] = validity;
    s["message"] = message;
    return json::object{{"session", std::move(s)}};
  }

  Answer refused(std::string_view message, Clock::time_point started) const {
    return jsonAnswer(401, sessionObject(false, nullptr, -1, message), started);
  }

  Answer noPasswordSet(int status, Clock::time_point started) const {
    json::object s{{"valid", true},
                   {"totp", false},
                   {"sid", nullptr},
                   {"validity", -1},
                   {"message", "no password set"}};
    return jsonAnswer(status, json::object{{"session", std::move(s)}}, started);
  }

  static std::string_view stateMessage(SessionState state) {
    switch (state) {
      case SessionState::kMissing:
        return "no SID provided";
      case SessionState::kExpired:
        return "session expired";
      default:
        return "session unknown";
    }
  }

  // Counts one password check; false when the rate limit refuses it. Under `mu`.
  bool passwordCheck(Clock::time_point now) {
    if (options.loginChecksPerSecond <= 0) return true;
    while (!passwordChecks.empty() && now - passwordChecks.front() >= std::chrono::seconds(1))
      passwordChecks.pop_front();
    if (passwordChecks.size() >= static_cast<std::size_t>(options.loginChecksPerSecond))
      return false;
    passwordChecks.push_back(now);
    return true;
  }

  Answer newSession(std::string_view message, Clock::time_point now, Clock::time_point started) {
    // Only unexpired sessions count against the limit; a limit of 0 refuses every login.
    if (activeSessions(now) >= static_cast<std::size_t>(options.maxSessions)) {
      return jsonAnswer(429,
                        errorObject("api_seats_exceeded", "API seats exceeded",
                                    "increase webserver.api.max_sessions"),
                        started);
    }
    std::string sid = randomToken();
    // The CSRF token is a second random token, unrelated to the sid.
    Session s{randomToken(), now};
    sessions[sid] = s;
    return jsonAnswer(
        200,
        sessionObject(true, json::string(sid), options.sessionTimeout.count(), message, &s.csrf),
        started);
  }

  Answer login(const FakePiholeRequest& req, Clock::time_point started) {
    // Without a configured password any POST succeeds, and its body is not even parsed.
    if (options.password.empty()) return noPasswordSet(200, started);
    json::value payload;
    boost::system::error_code ec;
    // The error-code overload does not throw, so a malformed body leads to the 400 below.
    payload = boost::json::parse(req.body, ec);
    const json::value* password =
        payload.is_object() ? payload.get_object().if_contains("password") : nullptr;
    if (ec || password == nullptr)
      return jsonAnswer(
          400, errorObject("bad_request", "No password found in JSON payload", nullptr), started);
    if (!password->is_string())
      return jsonAnswer(
          400, errorObject("bad_request", "Field password has to be of type 'string'", nullptr),
          started);
    std::string given(password->get_string());
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mu);
    // The rate limit is checked before the comparison, so even the right password is refused once
    // it is reached; a refused check is not recorded.
    if (!passwordCheck(now))
      return jsonAnswer(429, errorObject("rate_limiting", "Rate-limiting login attempts", nullptr),
                        started);
    if (given == options.password) {
      if (options.totp) {
        const json::value* code = payload.get_object().if_contains("totp");
        if (code == nullptr)
          return jsonAnswer(
              400, errorObject("bad_request", "No 2FA token found in JSON payload", nullptr),
              started);
        if (!code->is_number())
          return jsonAnswer(400, errorObject("bad_request", "2FA token is not a number", nullptr),
                            started);
        // The code goes through double and is truncated, so 123456.7 is checked as 123456.
        int value = static_cast<int>(code->to_number<double>());
        if (value != options.totpCode) return refused("Invalid 2FA token", started);
        // The code is compared first, so a wrong code is "Invalid" even when it was used before;
        // the right code works only once.
        if (!usedTotpCodes.insert(value).second) return refused("Reused 2FA token", started);
      }
      return newSession("password correct", now, started);
    }
    // An app-password login skips the TOTP check.
    if (!options.appPassword.empty()) {
      // An app-password login costs a second check; past the limit it reads as a wrong password.
      if (!passwordCheck(now)) return refused("password incorrect", started);
      if (given == options.appPassword) return newSession("app-password correct", now, started);
    }
    return refused("password incorrect", started);
  }

  Answer auth(const FakePiholeRequest& req, Clock::time_point started) {
    if (req.method == "POST") return login(req, started);
    if (req.method != "GET" && req.method != "DELETE")
      return jsonAnswer(405, errorObject("method_not_allowed", "Method not allowed", nullptr),
                        started);
    // Without a configured password, GET reports no password set with 200, while DELETE gets the
    // same body with 401.
    if (options.password.empty()) return noPasswordSet(req.method == "GET" ? 200 : 401, started);
    std::string sid = sessionID(req);
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mu);
    SessionState state = sessionState(sid, now);
    // For a valid session, sessionState has already extended its life.
    if (state != SessionState::kValid) return refused(stateMessage(state), started);
    if (req.method == "DELETE") {
      sessions.erase(sid);
      // Logging out answers 204 with no body, and writeAnswer then sends no Content-Length.
      return Answer{204, {}, ""};
    }
    // The lookup cannot insert a session here because sessionState just found this sid.
    const Session& s = sessions[sid];
    return jsonAnswer(200,
                      sessionObject(true, json::string(sid), options.sessionTimeout.count(),
                                    "password correct", &s.csrf),
                      started);
  }

  Answer api(const FakePiholeRequest& req, Clock::time_point started) {
    if (req.path == "/" || req.path == "/admin")
      return Answer{302, {{"Location", "/admin/"}, {"Content-Type", "text/html"}}, ""};
    if (!req.path.starts_with("/api/"))
      return Answer{404, {{"Content-Type", "text/html"}}, "<html><body>Not found</body></html>"};
    if (req.path == "/api/auth") return auth(req, started);
    // Each API call checks the session under `mu` and, when valid, extends its life as well.
    if (!options.password.empty()) {
      std::lock_guard lock(mu);
      if (sessionState(sessionID(req), Clock::now()) != SessionState::kValid)
        return jsonAnswer(401, errorObject("unauthorized", "Unauthorized", nullptr), started);
    }
    std::optional<json::value> answer;
    {
      std::lock_guard lock(mu);
      // The full target is looked up before the bare path, so an answer set for
      // "/api/history?from=1" wins over one set for "/api/history".
      if (auto it = answers.find(req.target); it != answers.end()) {
        answer = it->second;
      } else if (auto it2 = answers.find(req.path); it2 != answers.end()) {
        answer = it2->second;
      }
    }
    if (!answer) {
      std::size_t q = req.target.find('?');
      // The canned lookup gets the query starting at '?'.
      answer = cannedAnswer(req.path,
                            q == std::string::npos ? "" : std::string_view(req.target).substr(q));
    }
    // An unknown path gets 404 whatever the method; only a known path reaches the 405 below.
    if (!answer)
      return jsonAnswer(404, errorObject("not_found", "Not found", json::string(req.path)),
                        started);
    if (req.method != "GET")
      return jsonAnswer(405, errorObject("method_not_allowed", "Method not allowed", nullptr),
                        started);
    // Non-object answers, such as an array or null, go out unchanged and without "took".
    if (!answer->is_object())
      return Answer{200, {{"Content-Type", "application/json"}}, writeJSON(*answer)};
    return jsonAnswer(200, answer->get_object(), started);
  }

  Answer control(const FakePiholeRequest& req, Clock::time_point started) {
    boost::system::error_code ec;
    // An empty body stands for JSON null; a body that does not parse gets 400.
    json::value body = req.body.empty() ? json::value() : boost::json::parse(req.body, ec);
    if (ec) return jsonAnswer(400, errorObject("bad_request", "invalid JSON", nullptr), started);
    // The lock is held for every control action, including rule parsing.
    std::lock_guard lock(mu);
    if (req.path == "/__fake/requests" && req.method == "GET") {
      json::array out;
      for (const FakePiholeRequest& r : log) out.push_back(requestToJSON(r));
      return jsonAnswer(200, json::object{{"requests", std::move(out)}}, started);
    }
    if (req.path == "/__fake/requests" && req.method == "DELETE") {
      log.clear();
      return jsonAnswer(200, json::object{}, started);
    }
    if (req.path == "/__fake/sessions" && req.method == "GET") {
      json::array out;
      Clock::time_point now = Clock::now();
      for (const auto& [sid, s] : sessions) {
        if (!s.expired && now - s.lastUsed <= options.sessionTimeout)
          out.push_back(json::string(sid));
      }
      return jsonAnswer(200, json::object{{"sessions", std::move(out)}}, started);
    }
    if (req.path == "/__fake/rules" && req.method == "POST") {
      auto rule = fakePiholeRuleFromJSON(body);
      if (!rule)
        return jsonAnswer(400, errorObject("bad_request", rule.error().text(), nullptr), started);
      rules.push_back(std::move(*rule));
      return jsonAnswer(200, json::object{}, started);
    }
    if (req.path == "/__fake/rules" && req.method == "DELETE") {
      rules.clear();
      return jsonAnswer(200, json::object{}, started);
    }
    // A body without a string "path" falls through to the final 404; a missing "answer" stores
    // null, which api() then serves as the body "null".
    if (req.path == "/__fake/answers" && req.method == "POST" && body.is_object() &&
        body.get_object().contains("path") && body.get_object().at("path").is_string()) {
      const json::value* answer = body.get_object().if_contains("answer");
      answers[std::string(body.get_object().at("path").get_string())] =
          answer != nullptr ? *answer : json::value();
      return jsonAnswer(200, json::object{}, started);
    }
    if (req.path == "/__fake/expire" && req.method == "POST") {
      // Has the same effect as FakePihole::expireSessions().
      for (auto& [sid, s] : sessions) s.expired = true;
      return jsonAnswer(200, json::object{}, started);
    }
    if (req.path == "/__fake/release" && req.method == "POST") {
      // Has the same effect as FakePihole::release(), except that the notification happens under
      // the lock.
      ++releases;
      stopOrRelease.notify_all();
      return jsonAnswer(200, json::object{}, started);
    }
    return jsonAnswer(404, errorObject("not_found", "Not found", json::string(req.path)), started);
  }
};

Result<std::unique_ptr<FakePihole>> FakePihole::start(FakePiholeOptions options) {
  auto ip = IPAddress::parse(options.address);
  if (!ip) return fail("fake Pi-hole: address must be an IP literal");
  auto impl = std::make_unique<Impl>();
  // Rules and answers are copied before `options` is moved into impl.
  impl->rules = options.rules;
  impl->answers = options.answers;
  impl->options = std::move(options);
  // Either file alone turns TLS on, and then both must load.
  if (!impl->options.tlsCertFile.empty() || !impl->options.tlsKeyFile.empty()) {
    impl->tls = SSL_CTX_new(TLS_server_method());
    // On any failure `impl` is destroyed, and its destructor frees the context and closes whatever
    // descriptors were opened so far.
    if (impl->tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(impl->tls, impl->options.tlsCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl->tls, impl->options.tlsKeyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1)
      return fail("fake Pi-hole: cannot load the TLS certificate or key");
  }
  sockaddr_storage storage{};
  socklen_t length;
  if (ip->is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(impl->options.port));
    sin->sin_addr.s_addr = htonl(ip->v4Value());
    length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(impl->options.port));
    std::memcpy(sin6->sin6_addr.s6_addr, ip->bytes16().data(), 16);
    length = sizeof(sockaddr_in6);
  }
  impl->listenFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return fail(Error::fromErrno(errno, "fake Pi-hole: socket"));
  int one = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return fail(Error::fromErrno(errno, "fake Pi-hole: bind " + impl->options.address));
  if (::listen(impl->listenFd, 64) != 0)
    return fail(Error::fromErrno(errno, "fake Pi-hole: listen"));
  // Reads the bound address back, which gives the real port when 0 was requested.
  length = sizeof(storage);
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&storage), &length);
  impl->port =
      ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stopFd < 0) return fail(Error::fromErrno(errno, "fake Pi-hole: eventfd"));
  // The thread captures a raw pointer; moving the unique_ptr into FakePihole does not move the
  // heap object it points to.
  Impl* raw = impl.get();
  // The acceptor starts last, after every step that can fail.
  impl->acceptor = std::jthread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FakePihole>(new FakePihole(std::move(impl)));
}

FakePihole::FakePihole(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakePihole::~FakePihole() = default;

int FakePihole::port() const {
  return impl_->port;
}

std::string FakePihole::address() const {
  std::string host = impl_->options.address;
  // An IPv6 literal is rewritten by IPAddress::toString and put in brackets so that the port can
  // follow.
  if (host.find(':') != std::string::npos)
    host = fmt::format("[{}]", IPAddress::parse(host)->toString());
  return host + ":" + std::to_string(impl_->port);
}

std::string FakePihole::url() const {
  // The scheme follows whether a TLS context was set up in start().
  return (impl_->tls != nullptr ? "https://" : "http://") + address();
}

void FakePihole::addRule(FakePiholeRule rule) {
  std::lock_guard lock(impl_->mu);
  // New rules go after existing ones, so an older matching rule still wins.
  impl_->rules.push_back(std::move(rule));
}

void FakePihole::clearRules() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
}

void FakePihole::setAnswer(const std::string& path, json::value answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

void FakePihole::expireSessions() {
  std::lock_guard lock(impl_->mu);
  // Marks every session expired at once; sessionState never clears the flag, so they stay refused.
  for (auto& [sid, s] : impl_->sessions) s.expired = true;
}

void FakePihole::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  // Notified after the lock is released; waiters recheck `releases` under the lock.
  impl_->stopOrRelease.notify_all();
}

std::vector<std::string> FakePihole::sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  Clock::time_point now = Clock::now();
  for (const auto& [sid, s] : impl_->sessions) {
    // Applies the same test as activeSessions, so expired sessions are left out.
    if (!s.expired && now - s.lastUsed <= impl_->options.sessionTimeout) out.push_back(sid);
  }
  return out;
}

std::vector<FakePiholeRequest> FakePihole::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so callers can read it without holding the lock.
  return impl_->log;
}

std::vector<FakePiholeRequest> FakePihole::requests(std::string_view method,
                                                    std::string_view path) const {
  std::vector<FakePiholeRequest> out;
  // Filters a copy taken under the lock; the method must match exactly, and `path` may equal
  // either the full target or the path alone.
  for (FakePiholeRequest& r : requests()) {
    if (r.method == method && (r.target == path || r.path == path)) out.push_back(std::move(r));
  }
  return out;
}

void FakePihole::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace ombrel
