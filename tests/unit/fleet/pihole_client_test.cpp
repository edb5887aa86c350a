/*
 * Tests the client made by newPihole against FakePihole, a local HTTP server that logs each
 * request it sees and takes rules that change a path's status, body or timing or hold its answer.
 * Most tests take the client's mu before calling get, login, http or logoutLocked, while logout
 * takes the lock itself and gives up when its context ends first. The cases cover login after a
 * 401 and session reuse, and how failures become errors: login refused, HTTP status, deadline,
 * size and JSON shape. They also cover logout and retirement, the dialer's refusal of addresses
 * outside the local network, where a password comes from, and TLS name checks run in a child mount
 * namespace. Tests needing a private network return early when inPrivateNetwork cannot set one up.
 */
#include "fleet/pihole_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_dns.h"
#include "fakes/fake_pihole.h"
#include "fakes/netns.h"
#include "fakes/test_ca.h"
#include "fleet/address.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// The password the fake requires; ErrorTextsNeverHoldThePasswordOrSessionId searches error texts
// for it, so it has to be a string unlikely to appear there by chance.
constexpr const char* kPassword = "hunter2-pw";

// A start failure is recorded as a test failure with its text, and null is returned in that case.
std::unique_ptr<FakePihole> startFake(FakePiholeOptions options = {}) {
  auto fake = FakePihole::start(std::move(options));
  EXPECT_TRUE(fake) << fake.error().text();
  return fake ? std::move(*fake) : nullptr;
}

// A host record matching the loader's defaults (kind, http, os_upgrade on, auth none unless
// given), with id pi at the given address.
hostConfig hostAt(std::string address, json::object auth = {{"none", true}}) {
  hostConfig h;
  h.id = "pi";
  h.label = "pi";
  h.ip = std::move(address);
  h.kind = "Pi-hole";
  h.auth = std::move(auth);
  h.os_upgrade = true;
  h.scheme = "http";
  return h;
}

// The client for the fake's address; auth defaults to none, so no password source is needed.
std::shared_ptr<pihole> clientFor(const FakePihole& fake, json::object auth = {{"none", true}}) {
  return newPihole(hostAt(fake.address(), std::move(auth)));
}

json::object withPassword(std::string_view password = kPassword) {
  return json::object{{"password", password}};
}

ContextPtr bg() {
  return Context::background();
}

// A context ending `timeout` from now, or the background one for none: a
// table of cases names the time-out, and each case starts it as it runs.
ContextPtr within(std::optional<Clock::duration> timeout) {
  return timeout ? Context::withTimeout(bg(), *timeout) : bg();
}

// A listening socket that nobody should connect to.
class Sentinel {
 public:
  // Port 0, left by the zeroed sin, lets the kernel pick a free port, which getsockname reads
  // back. Thanks to the listen backlog, a connection attempt completes in the kernel without
  // accept and stays queued for wasContacted to see.
  explicit Sentinel(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(fd_, 8);
    socklen_t length = sizeof(sin);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
  }
  ~Sentinel() { ::close(fd_); }
  int port() const { return port_; }
  // A listening socket polls readable while a connection waits to be accepted; the zero timeout
  // makes this a check of what already happened.
  bool wasContacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

// With auth none the client never posts to /api/auth. The log shows the client prefixing each path
// with /api and sending a JSON content type but no session header.
TEST(PiholeClient, ReadsFromAPiholeWithoutPasswordWithoutEverLoggingIn) {
  auto fake = startFake();
  auto p = clientFor(*fake);
  std::lock_guard lock(p->mu);
  auto summary = p->get(bg(), "/stats/summary");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_TRUE(summary->contains("queries"));
  ASSERT_TRUE(p->get(bg(), "/stats/top_domains?count=8"));
  EXPECT_TRUE(fake->requests("POST", "/api/auth").empty());
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/api/stats/top_domains?count=8");
  for (const auto& r : log) {
    EXPECT_FALSE(r.header("X-FTL-SID")) << r.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.target;
  }
}

// With a password set, the first get goes out without a session and gets 401, then comes one login
// POST and the retry; the next three paths reuse the session, giving 1 + 1 + 4 = 6 requests. Every
// request from index 2 on carries the one session id the fake issued and shares the login's
// connection, so keep-alive is in use.
TEST(PiholeClient, LogsInOnceAfter401AndReusesTheSessionAndConnection) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword());
  std::lock_guard lock(p->mu);
  for (const char* path : {"/stats/summary", "/dns/blocking", "/history", "/stats/upstreams"}) {
    auto answer = p->get(bg(), path);
    ASSERT_TRUE(answer) << path << ": " << answer.error().text();
  }
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].target, "/api/stats/summary");
  EXPECT_FALSE(log[0].header("X-FTL-SID")) << "the first read goes out without a session";
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/api/auth");
  EXPECT_EQ(log[1].body, "{\"password\":\"hunter2-pw\"}");
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  ASSERT_EQ(fake->sessions().size(), 1u);
  std::string sid = fake->sessions()[0];
  EXPECT_EQ(p->sid, sid);
  for (std::size_t i = 2; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].header("X-FTL-SID"), sid) << log[i].target;
    EXPECT_EQ(log[i].connection, log[1].connection) << "kept alive: " << log[i].target;
  }
  EXPECT_EQ(fake->requests("POST", "/api/auth").size(), 1u);
}

// After the fake drops its sessions, the next get's 401 leads to exactly one new login and a
// different, non-empty session id.
TEST(PiholeClient, ExpiredSessionLeadsToOneNewLogin) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword());
  std::lock_guard lock(p->mu);
  ASSERT_TRUE(p->get(bg(), "/stats/summary"));
  std::string first = p->sid;
  fake->expireSessions();
  ASSERT_TRUE(p->get(bg(), "/stats/summary"));
  EXPECT_EQ(fake->requests("POST", "/api/auth").size(), 2u);
  EXPECT_NE(p->sid, first);
  EXPECT_FALSE(p->sid.empty());
}

// The rule answers 401 even with a valid session, so the client logs in once, retries once and
// stops: two GETs, one login. The error text is the bare status, and it holds an error of kind
// kPiholeHTTPErrorKind whose code is that status.
TEST(PiholeClient, A401AfterTheReloginIsReturnedAsHTTP401) {
  auto fake = startFake({.password = kPassword});
  fake->addRule({.method = "GET", .path = "/api/stats/summary", .status = 401});
  auto p = clientFor(*fake, withPassword());
  std::lock_guard lock(p->mu);
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "HTTP 401");
  const Error* status = answer.error().find(kPiholeHTTPErrorKind);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code(), 401);
  EXPECT_EQ(fake->requests("POST", "/api/auth").size(), 1u);
  EXPECT_EQ(fake->requests("GET", "/api/stats/summary").size(), 2u);
}

// Every way a login can fail, from a wrong password to an answer that never comes, reduces to the
// same login refused auth error, and even the time-out case is not a deadline error. The valid
// flag must be a JSON true inside a session object: the string "true" or an array is refused.
TEST(PiholeClient, LoginFailuresAreLoginRefused) {
  struct Case {
    const char* what;
    FakePiholeRule rule;
    std::string password;
    std::optional<Clock::duration> timeout{};
  } cases[] = {
      {"wrong password (401)", {}, "wrong"},
      {"error status", {.method = "POST", .path = "/api/auth", .status = 500}, kPassword},
      {"session not valid",
       {.method = "POST",
        .path = "/api/auth",
        .status = 200,
        .body = R"({"session":{"valid":false}})"},
       kPassword},
      {"valid as text",
       {.method = "POST",
        .path = "/api/auth",
        .status = 200,
        .body = R"({"session":{"valid":"true"}})"},
       kPassword},
      {"no session object",
       {.method = "POST", .path = "/api/auth", .status = 200, .body = R"({"session":[true]})"},
       kPassword},
      {"invalid answer",
       {.method = "POST", .path = "/api/auth", .status = 200, .body = "{"},
       kPassword},
      {"time-out", {.method = "POST", .path = "/api/auth", .hold = true}, kPassword, 300ms},
  };
  // Each case gets a fresh fake and client, so no rule or session carries over; a case with an
  // empty rule path adds no rule and relies on the fake's own password check.
  for (Case& c : cases) {
    auto fake = startFake({.password = kPassword});
    if (!c.rule.path.empty()) fake->addRule(c.rule);
    auto p = clientFor(*fake, withPassword(c.password));
    std::lock_guard lock(p->mu);
    // A prior session id is set so each login starts as a relogin would, from a client that
    // already holds one.
    p->sid = "old-session";
    auto ok = p->login(within(c.timeout));
    ASSERT_FALSE(ok) << c.what;
    EXPECT_EQ(ok.error().text(), "login refused") << c.what;
    EXPECT_TRUE(ok.error().is(kPiholeAuthErrorKind)) << c.what;
    EXPECT_FALSE(ok.error().isDeadline()) << c.what << ": the cause is not kept";
  }
}

// The stale id draws a 401, the relogin with the wrong password is refused, and the client is left
// with an empty id instead of the stale one.
TEST(PiholeClient, ARefusedReloginLeavesNoSession) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword("wrong"));
  std::lock_guard lock(p->mu);
  p->sid = "stale";
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "login refused");
  EXPECT_EQ(p->sid, "");
}

// A valid answer with a null sid counts as success and replaces the old id with an empty one. Even
// under auth none the client sends the password key, with an empty value.
TEST(PiholeClient, AValidSessionWithoutIdIsASuccessWithAnEmptySessionId) {
  auto fake = startFake();
  fake->addRule({.method = "POST",
                 .path = "/api/auth",
                 .status = 200,
                 .body = R"({"session":{"valid":true,"sid":null}})"});
  auto p = clientFor(*fake);
  std::lock_guard lock(p->mu);
  p->sid = "old";
  auto ok = p->login(bg());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(p->sid, "");
  EXPECT_EQ(fake->requests("POST", "/api/auth")[0].body, "{\"password\":\"\"}")
      << "an empty password is still sent";
}

// The fake has a main password, an app password and totp enabled; logging in with the app password
// alone still yields a session.
TEST(PiholeClient, AppPasswordLogsIn) {
  auto fake = startFake({.password = "main", .appPassword = "app-secret", .totp = true});
  auto p = clientFor(*fake, withPassword("app-secret"));
  std::lock_guard lock(p->mu);
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(p->sid.empty());
}

// Redirects are not followed: a 302 becomes an HTTP 302 error, and the fake sees exactly one
// request, none for the Location target.
TEST(PiholeClient, ARedirectIsAnHTTPErrorAndItsTargetIsNeverRequested) {
  auto fake = startFake();
  fake->addRule({.path = "/api/stats/summary", .status = 302, .location = "/admin/login"});
  auto p = clientFor(*fake);
  std::lock_guard lock(p->mu);
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "HTTP 302");
  EXPECT_TRUE(fake->requests("GET", "/admin/login").empty());
  EXPECT_EQ(fake->requests().size(), 1u);
}

// Two ways an answer can be too slow, both reported as deadline errors: a request held forever
// with no caller deadline, which the client's own limit ends, and a body delayed 10 s after its
// header, which a 300 ms caller deadline ends.
TEST(PiholeClient, ASlowAnswerIsADeadlineError) {
  auto fake = startFake();
  fake->addRule({.path = "/api/stats/summary", .hold = true});
  fake->addRule({.path = "/api/history", .bodyDelay = 10s});
  auto p = clientFor(*fake);
  std::lock_guard lock(p->mu);
  struct Case {
    const char* what;
    const char* path;
    std::optional<Clock::duration> timeout;
  } cases[] = {
      {"the client's own 6 seconds", "/stats/summary", std::nullopt},
      {"the caller's deadline, between the header and the body", "/history", 300ms},
  };
  for (Case& c : cases) {
    auto answer = p->get(within(c.timeout), c.path);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_TRUE(answer.error().isDeadline()) << c.what << ": " << answer.error().text();
  }
}

// The response limit is inclusive: a body of exactly 8 MiB (8 × 1024 × 1024 = 8388608 bytes)
// loads, and 8388609 bytes is refused with the size error.
TEST(PiholeClient, AcceptsEightMebibytesAndRefusesOneByteMore) {
  auto fake = startFake();
  fake->addRule({.path = "/api/stats/summary", .status = 200, .body = fakeJSONBodyOfSize(8388608)});
  fake->addRule({.path = "/api/history", .status = 200, .body = fakeJSONBodyOfSize(8388609)});
  // A minute for each exchange: a busy machine takes longer than the client's
  // own 6 s to move 8 MiB through the sanitizers, and the size is under test.
  auto p = newPihole(hostAt(fake->address()), 1min);
  std::lock_guard lock(p->mu);
  auto exact = p->get(bg(), "/stats/summary");
  ASSERT_TRUE(exact) << exact.error().text();
  // The pad string is 10 bytes shorter than the whole body; those bytes are the object around it.
  EXPECT_EQ(exact->at("pad").as_string().size(), 8388608u - 10u);
  auto over = p->get(bg(), "/history");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Pi-hole response exceeds 8 MiB");
}

// An answer must be empty, whitespace or exactly one JSON object. Null, an array, a scalar, two
// objects, trailing text, truncated text and a number that overflows a double are all invalid
// JSON, while arrays nested 40 deep are accepted. A non-2xx status wins over the body, so 500 with
// {} is an HTTP error.
TEST(PiholeClient, AnswerBodiesMustBeOneObject) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {204, "", ""},
      {200, " \n\t\r ", ""},
      {200, "{\"a\":1}", ""},
      {200, "{\"a\":1,\"deep\":" + std::string(40, '[') + std::string(40, ']') + "}", ""},
      {200, "null", "Pi-hole sent invalid JSON"},
      {200, "[]", "Pi-hole sent invalid JSON"},
      {200, "5", "Pi-hole sent invalid JSON"},
      {200, "\"text\"", "Pi-hole sent invalid JSON"},
      {200, "{} {}", "Pi-hole sent invalid JSON"},
      {200, "{\"a\":1} trailing", "Pi-hole sent invalid JSON"},
      {200, "{\"a\":", "Pi-hole sent invalid JSON"},
      {200, "{\"a\":1e400}", "Pi-hole sent invalid JSON"},
      {200, "{\"a\":[-1e400]}", "Pi-hole sent invalid JSON"},
      {500, "{}", "HTTP 500"},
      {404, "", "HTTP 404"},
  };
  auto fake = startFake();
  auto p = clientFor(*fake);
  std::lock_guard lock(p->mu);
  for (const Case& c : cases) {
    // One fake and client serve every case, so the rules are cleared each round and only this
    // case's answer applies.
    fake->clearRules();
    fake->addRule({.path = "/api/stats/summary", .status = c.status, .body = c.body});
    auto answer = p->get(bg(), "/stats/summary");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error().text();
      // Only the object cases contain the letter a; the 204 and whitespace bodies must give an
      // empty object.
      if (c.body.find('a') != std::string::npos) {
        ASSERT_TRUE(answer->at("a").is_double()) << "numbers are read as doubles";
        EXPECT_EQ(answer->at("a").as_double(), 1.0);
      } else {
        EXPECT_TRUE(answer->empty()) << c.body;
      }
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error().text(), c.error) << c.body;
    }
  }
}

// The lock is released after login because logout takes mu itself. Logout sends DELETE with the
// session header and an empty body, clears the client's id and ends the session on the fake.
TEST(PiholeClient, LogoutSendsDeleteWithTheSessionId) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword());
  {
    std::lock_guard lock(p->mu);
    ASSERT_TRUE(p->login(bg()));
  }
  std::string sid = p->sid;
  p->logout(Context::withTimeout(bg(), 2s));
  auto deletes = fake->requests("DELETE", "/api/auth");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("X-FTL-SID"), sid);
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_EQ(p->sid, "");
  EXPECT_TRUE(fake->sessions().empty());
}

// logoutLocked, called with mu held, clears the id only after 204, 200, 401 or 404; after 500 or
// 403 the id stays.
TEST(PiholeClient, LogoutClearsTheSessionIdOnlyAfterSuccess401Or404) {
  struct Case {
    int status;
    bool cleared;
  } cases[] = {{204, true}, {200, true}, {401, true}, {404, true}, {500, false}, {403, false}};
  for (const Case& c : cases) {
    auto fake = startFake();
    fake->addRule({.method = "DELETE", .path = "/api/auth", .status = c.status, .body = ""});
    auto p = clientFor(*fake);
    std::lock_guard lock(p->mu);
    p->sid = "session-id";
    p->logoutLocked(bg());
    EXPECT_EQ(fake->requests("DELETE", "/api/auth").size(), 1u) << c.status;
    EXPECT_EQ(p->sid.empty(), c.cleared) << c.status;
  }
}

// Without a session id, logout sends no request at all.
TEST(PiholeClient, LogoutWithoutSessionSendsNothing) {
  auto fake = startFake();
  auto p = clientFor(*fake);
  p->logout(bg());
  EXPECT_TRUE(fake->requests().empty());
}

// The test holds mu, so logout cannot take it; it waits only until its 100 ms context ends, then
// returns without sending anything or clearing the id.
TEST(PiholeClient, LogoutGivesUpWhenTheHostLockStaysTaken) {
  auto fake = startFake();
  auto p = clientFor(*fake);
  p->sid = "session-id";
  std::unique_lock poll(p->mu);
  p->logout(Context::withTimeout(bg(), 100ms));
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_EQ(p->sid, "session-id");
}

// Once retired is set, get, login and http refuse with a kPiholeRetiredKind error and send
// nothing, yet logoutLocked still sends its DELETE.
TEST(PiholeClient, ARetiredPiholeSendsNothingButTheLogout) {
  auto fake = startFake();
  auto p = clientFor(*fake);
  p->retired = true;
  std::lock_guard lock(p->mu);
  auto read = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Pi-hole has been removed or closed");
  EXPECT_TRUE(read.error().is(kPiholeRetiredKind));
  auto login = p->login(bg());
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().is(kPiholeRetiredKind));
  auto post = p->http(bg(), "POST", "/auth");
  ASSERT_FALSE(post);
  EXPECT_TRUE(post.error().is(kPiholeRetiredKind));
  EXPECT_TRUE(fake->requests().empty());
  p->sid = "session-id";
  p->logoutLocked(bg());
  EXPECT_EQ(fake->requests("DELETE", "/api/auth").size(), 1u);
}

// cleanupRetiredLocked does nothing while retired is false, with or without a session. Once
// retired it logs out, clearing the id, and drops idle connections, so a later logout runs on a
// different connection from the cleanup's DELETE.
TEST(PiholeClient, CleanupOfARetiredPiholeLogsOutAndDropsIdleConnections) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword());
  std::lock_guard lock(p->mu);
  p->cleanupRetiredLocked();
  ASSERT_TRUE(p->get(bg(), "/stats/summary"));
  p->cleanupRetiredLocked();
  EXPECT_TRUE(fake->requests("DELETE", "/api/auth").empty()) << "not retired: nothing";
  p->retired = true;
  p->cleanupRetiredLocked();
  auto log = fake->requests();
  ASSERT_EQ(log.back().method, "DELETE");
  EXPECT_EQ(p->sid, "");
  p->sid = "again";
  p->logoutLocked(bg());
  auto after = fake->requests();
  EXPECT_NE(after.back().connection, log.back().connection) << "idle connections were closed";
}

// The fake holds the login answer; a second thread waits until the POST has arrived, marks the
// client retired, then releases the answer. Login then returns a retired error, and because the
// fake did issue a session, the client deletes it: one DELETE, an empty id and no sessions left on
// the fake.
TEST(PiholeClient, ALoginThatFindsThePiholeRetiredLogsOut) {
  auto fake = startFake({.password = kPassword});
  fake->addRule({.method = "POST", .path = "/api/auth", .hold = true});
  // No client time limit ends the held login while the test acts.
  auto p = newPihole(hostAt(fake->address(), withPassword()), 1min);
  std::jthread remover([&] {
    while (fake->requests("POST", "/api/auth").empty()) std::this_thread::sleep_for(5ms);
    p->retired = true;
    fake->release();
  });
  std::lock_guard lock(p->mu);
  auto ok = p->login(bg());
  // Joining before the checks makes sure the thread has finished with the client and the fake
  // before the log is read.
  remover.join();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(kPiholeRetiredKind));
  EXPECT_EQ(fake->requests("DELETE", "/api/auth").size(), 1u);
  EXPECT_EQ(p->sid, "");
  EXPECT_TRUE(fake->sessions().empty());
}

TEST(PiholeClientDialer, RefusesAddressesOutsideTheLocalNetworkBeforeConnecting) {
  // Should the refusal ever fail, the public addresses lead nowhere in here.
  if (!inPrivateNetwork()) return;
  Sentinel local("127.0.0.1");
  std::string port = std::to_string(local.port());
  for (std::string address : {"0.0.0.0:" + port, "[::]:" + port, "[::ffff:0.0.0.0]:" + port,
                              "8.8.8.8:" + port, "[2001:db8::1]:" + port}) {
    auto p = newPihole(hostAt(address));
    std::lock_guard lock(p->mu);
    auto answer = p->get(bg(), "/stats/summary");
    ASSERT_FALSE(answer) << address;
    EXPECT_NE(answer.error().text().find("address is outside the local network"), std::string::npos)
        << address << ": " << answer.error().text();
    EXPECT_FALSE(local.wasContacted()) << address;
  }
}

// The name resolves to one loopback and one public address; the whole name is refused before any
// connection, so the loopback sentinel is never reached.
TEST(PiholeClientDialer, RefusesANameWithOnePublicAddressBeforeConnecting) {
  if (!inPrivateNetwork({.hosts = "127.0.0.1 kitchen.lan\n8.8.8.8 kitchen.lan\n"})) return;
  Sentinel local("127.0.0.1");
  auto p = newPihole(hostAt("kitchen.lan:" + std::to_string(local.port())));
  std::lock_guard lock(p->mu);
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("address is outside the local network"), std::string::npos)
      << answer.error().text();
  EXPECT_FALSE(local.wasContacted());
}

TEST(PiholeClientDialer, UsesTheNextAddressOfANameWhenOneRefuses) {
  if (!inPrivateNetwork({.hosts = "127.0.0.3 kitchen.lan\n127.0.0.2 kitchen.lan\n"})) return;
  auto fake = startFake({.address = "127.0.0.2"});
  std::string port = std::to_string(fake->port());
  // The resolve order is taken here so the failing case below can name the address that should be
  // tried last.
  auto order = fleetResolve(bg(), "kitchen.lan");
  ASSERT_TRUE(order) << order.error().text();
  ASSERT_EQ(order->size(), 2u);

  auto p = newPihole(hostAt("kitchen.lan:" + port));
  {
    std::lock_guard lock(p->mu);
    auto answer = p->get(bg(), "/stats/summary");
    ASSERT_TRUE(answer) << answer.error().text();
  }
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("Host"), "kitchen.lan:" + port);

  // With the fake gone both addresses refuse, and the error must name the last attempt: the second
  // address in resolve order, with the port.
  fake.reset();
  auto neither = newPihole(hostAt("kitchen.lan:" + port));
  std::lock_guard lock(neither->mu);
  auto failed = neither->get(bg(), "/stats/summary");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("connect " + (*order)[1].toString() + ":" + port),
            std::string::npos)
      << "the last attempt's error: " << failed.error().text();
}

// Error texts come from a 500, broken JSON, a held answer cut at 200 ms, a connection refused
// after the fake is gone and a login to the gone host; none may contain the password or the
// session id.
TEST(PiholeClient, ErrorTextsNeverHoldThePasswordOrSessionId) {
  auto fake = startFake({.password = kPassword});
  auto p = clientFor(*fake, withPassword());
  std::vector<std::string> texts;
  {
    std::lock_guard lock(p->mu);
    ASSERT_TRUE(p->get(bg(), "/stats/summary"));
    fake->addRule({.path = "/api/history", .status = 500});
    fake->addRule({.path = "/api/lists", .status = 200, .body = "{broken"});
    fake->addRule({.path = "/api/stats/upstreams", .hold = true});
    for (const char* path : {"/history", "/lists"})
      texts.push_back(p->get(bg(), path).error().text());
    texts.push_back(p->get(Context::withTimeout(bg(), 200ms), "/stats/upstreams").error().text());
  }
  // The id is read once the first block has logged in, so the search below looks for a real,
  // non-empty id.
  std::string sid = p->sid;
  ASSERT_FALSE(sid.empty());
  std::string address = fake->address();
  fake.reset();
  {
    std::lock_guard lock(p->mu);
    texts.push_back(p->get(bg(), "/stats/summary").error().text());
    p->sid.clear();
    auto wrong = newPihole(hostAt(address, withPassword()));
    texts.push_back(wrong->login(bg()).error().text());
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
    EXPECT_EQ(t.find(sid), std::string::npos) << t;
  }
}

// Puts a fake ssh first on PATH through a link in the test folder and points FAKE_SSH_LOG at a
// file there; TearDown restores PATH and unsets the fake's variables and OMBREL_TEST_PW.
class PiholePassword : public testing::Test {
 protected:
  void SetUp() override {
    auto folder = makeTestFolder("ombrel-pihole-ssh");
    ASSERT_TRUE(folder);
    dir_ = *folder;
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::create_symlink(
        std::filesystem::path(OMBREL_SOURCE_DIR) / "tests/fakes/fake-ssh", dir_ / "bin/ssh");
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown restores an empty PATH.
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    ::setenv("FAKE_SSH_LOG", (dir_ / "log").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    for (const char* name : {"FAKE_SSH_LOG", "FAKE_SSH_STDOUT", "FAKE_SSH_EXIT", "OMBREL_TEST_PW"})
      ::unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  // The whole log the fake ssh wrote, or empty when it wrote none.
  std::string sshLog() const {
    std::ifstream in(dir_ / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string savedPath_;
};

// Password sources in order: a password key wins even when empty, then a named environment
// variable, then ssh_cli_pw, which reads the host's cli_pw with sudo -n cat over SSH and trims the
// output. An unset variable, or a name holding NUL or =, gives an empty password, not an error, as
// do none, false flags and no auth.
TEST_F(PiholePassword, ComesFromPasswordThenEnvThenSSH) {
  ::setenv("OMBREL_TEST_PW", "from-env", 1);
  ::setenv("OMBREL_TEST_EQ", "x=other", 1);
  ::setenv("FAKE_SSH_STDOUT", "  from-ssh \n", 1);
  struct Case {
    const char* what;
    json::object auth;
    bool ssh;
    std::string password;
  } cases[] = {
      {"password",
       {{"password", "typed"}, {"env", "OMBREL_TEST_PW"}, {"ssh_cli_pw", true}},
       true,
       "typed"},
      {"empty password wins over env", {{"password", ""}, {"env", "OMBREL_TEST_PW"}}, false, ""},
      {"env", {{"env", "OMBREL_TEST_PW"}, {"ssh_cli_pw", true}}, true, "from-env"},
      {"env not set", {{"env", "OMBREL_TEST_UNSET"}}, false, ""},
      {"env name holding NUL names no variable",
       {{"env", std::string_view("OMBREL_TEST_PW\0x", 16)}},
       false,
       ""},
      {"env name holding = names no variable", {{"env", "OMBREL_TEST_EQ=x"}}, false, ""},
      {"ssh, trimmed", {{"ssh_cli_pw", true}}, true, "from-ssh"},
      {"ssh_cli_pw false", {{"ssh_cli_pw", false}}, true, ""},
      {"none", {{"none", true}}, true, ""},
      {"none false", {{"none", false}}, false, ""},
      {"nothing", {}, false, ""},
  };
  // The case's ssh flag only sets an SSH target; whether SSH runs depends on auth, so cases with a
  // target and an earlier source must not reach it.
  for (Case& c : cases) {
    hostConfig h = hostAt("127.0.0.1", c.auth);
    if (c.ssh) h.ssh = "pi@127.0.0.1";
    auto p = newPihole(h);
    auto password = p->password(bg());
    ASSERT_TRUE(password) << c.what << ": " << password.error().text();
    EXPECT_EQ(*password, c.password) << c.what;
  }
  std::string log = sshLog();
  EXPECT_NE(log.find("sudo -n cat /etc/pihole/cli_pw\n"), std::string::npos) << log;
  // find and rfind agree only when the command appears once: of all cases, only the one with
  // ssh_cli_pw as its sole source ran SSH.
  EXPECT_EQ(log.find("sudo -n cat"), log.rfind("sudo -n cat"))
      << "SSH ran once, for the one case that needs it";
}

// A missing SSH target and a failing ssh (exit 255 from the fake) are both auth errors, and login
// hands the password's error back unchanged instead of turning it into login refused.
TEST_F(PiholePassword, SSHProblemsAreAuthErrors) {
  hostConfig noTarget = hostAt("127.0.0.1", {{"ssh_cli_pw", true}});
  auto missing = newPihole(noTarget)->password(bg());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "SSH host is missing");
  EXPECT_TRUE(missing.error().is(kPiholeAuthErrorKind));

  ::setenv("FAKE_SSH_EXIT", "255", 1);
  hostConfig failing = noTarget;
  failing.ssh = "pi@127.0.0.1";
  auto p = newPihole(failing);
  auto failed = p->password(bg());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "cannot read Pi-hole password over SSH");
  EXPECT_TRUE(failed.error().is(kPiholeAuthErrorKind));
  std::lock_guard lock(p->mu);
  auto login = p->login(bg());
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "cannot read Pi-hole password over SSH")
      << "the password's error is returned unchanged";
}

// Over https the client verifies the Pi-hole's certificate against the
// system store for the configured server name; the test CA is trusted only
// inside a mount namespace of a child run.
TEST(PiholeClientTLS, VerifiesTheServerName) {
  // The child runs only the InMountNamespace tests; its output must show them passed and not
  // skipped, since a skip would otherwise let this test pass without checking anything.
  auto run = runInMountNamespace("PiholeClientTLSInMountNamespace.*");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->find("[  SKIPPED ]"), std::string::npos) << *run;
  EXPECT_NE(run->find("[  PASSED  ]"), std::string::npos) << *run;
}

// Inside the namespace the test CA is added to the system store and the fake serves a certificate
// for kitchen.lan at an IP address. Only the matching tls_server_name connects; an empty name and
// other.lan both fail.
TEST(PiholeClientTLSInMountNamespace, ConnectsToTheAddressAndVerifiesTheName) {
  if (!inTestMountNamespace()) GTEST_SKIP() << "runs inside PiholeClientTLS only";
  auto folder = makeTestFolder("ombrel-pihole-tls");
  ASSERT_TRUE(folder);
  auto ca = TestCA::create(*folder);
  ASSERT_TRUE(ca);
  ASSERT_TRUE(trustTestCA(*ca, *folder));
  auto cert = ca->issue("kitchen.lan");
  ASSERT_TRUE(cert);
  auto fake = startFake(
      {.password = kPassword, .tlsCertFile = cert->certFile, .tlsKeyFile = cert->keyFile});
  struct Case {
    std::string serverName;
    bool ok;
  } cases[] = {{"kitchen.lan", true}, {"", false}, {"other.lan", false}};
  for (const Case& c : cases) {
    hostConfig h = hostAt(fake->address(), withPassword());
    h.scheme = "https";
    h.tls_server_name = c.serverName;
    // Not a test of time limits: a handshake and three exchanges have as long
    // as a busy machine needs.
    auto p = newPihole(h, 60s);
    std::lock_guard lock(p->mu);
    auto answer = p->get(bg(), "/stats/summary");
    EXPECT_EQ(answer.has_value(), c.ok)
        << c.serverName << ": " << (answer ? "answered" : answer.error().text());
  }
  std::filesystem::remove_all(*folder);
}

// A silent DNS server and a resolver told to wait 10 s per try would stall the look-up; the
// client's own exchange limit must end it first, and the server must have seen a query, showing
// the time went to resolving.
TEST(PiholeClient, ANameLookUpThatNeverEndsIsBoundedByTheExchangeTime) {
  // The resolver here would wait 10 seconds for a DNS server that never answers.
  if (!inPrivateNetwork({.resolvConf = "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n"})) {
    return;
  }
  auto dns = FakeDNSServer::start("127.0.0.1", 53);
  ASSERT_TRUE(dns) << dns.error().text();
  (*dns)->set("pi.lan", FakeDNSAnswer::of(FakeDNSAnswer::Kind::kSilent));
  auto p = newPihole(hostAt("pi.lan"));
  std::lock_guard lock(p->mu);
  auto answer = p->get(bg(), "/stats/summary");
  ASSERT_FALSE(answer);
  // The client's own 6 seconds end the look-up: a time-out, not an unknown name.
  EXPECT_TRUE(answer.error().isDeadline()) << answer.error().text();
  EXPECT_FALSE((*dns)->queries().empty());
}
