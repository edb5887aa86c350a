#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/scope_guard.h"
#include "fakes/fake_pihole.h"
#include "fakes/netns.h"
#include "fakes/test_ca.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Only guards against a test that would hang: a wait that passes ends long before.
constexpr auto kHangGuard = 30s;

// Limits that only end an exchange that would otherwise hang: one that works
// ends long before them, even a TLS handshake, which took over 5 s on a
// machine at a load of 100. The tests of the limits set short ones of their own.
HTTPClientSettings guardedSettings() {
  HTTPClientSettings s;
  s.connectTimeout = 30s;
  s.headerTimeout = 30s;
  s.exchangeTimeout = 60s;
  return s;
}

std::unique_ptr<FakePihole> startFake(FakePiholeOptions options = {}) {
  auto fake = FakePihole::start(std::move(options));
  EXPECT_TRUE(fake) << fake.error().text();
  return fake ? std::move(*fake) : nullptr;
}

HTTPRequest get(const std::string& url, std::size_t maxBody = 1 << 20) {
  HTTPRequest r;
  r.url = url;
  r.maxBodyBytes = maxBody;
  return r;
}

// A listening socket that nobody should connect to, on `port` of `address`
// (0: a free one).
class Sentinel {
 public:
  Sentinel(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 && ::listen(fd_, 8) == 0;
    socklen_t length = sizeof(sin);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length);
    port_ = ntohs(sin.sin_port);
  }
  ~Sentinel() { ::close(fd_); }
  bool bound() const { return bound_; }
  int port() const { return port_; }
  // True when a connection is waiting to be accepted.
  bool wasContacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

HTTPDialResolver fixedAddresses(std::vector<std::string> addresses) {
  return [addresses](const ContextPtr&, std::string_view, int) -> Result<std::vector<IPAddress>> {
    std::vector<IPAddress> out;
    for (const std::string& a : addresses) out.push_back(*IPAddress::parse(a));
    return out;
  };
}

// Runs `ip` with `args`; adds a failure and returns false when it fails.
bool ip(const std::vector<std::string>& args) {
  Status status = runWithStreams(Context::background(), {"ip", args});
  if (!status) {
    std::string command = "ip";
    for (const std::string& arg : args) command += " " + arg;
    ADD_FAILURE() << command << ": " << status.error().text();
  }
  return status.has_value();
}

// The link between a test's private network and the network of its fake.
constexpr const char* kClientLink = "ombrel-client";
constexpr const char* kClientLinkAddress = "192.0.2.1/30";
constexpr const char* kFakeLink = "ombrel-fake";
constexpr const char* kFakeLinkAddress = "192.0.2.2";

// Starts a fake Pi-hole with `options` at kFakeLinkAddress, in a network
// namespace of its own joined to the test's private network by a veth pair;
// nullptr (and a failure) when it cannot. The kernel counts TCP events per
// namespace, so that the test's counters then see only the client's end of
// the connections. A namespace belongs to a thread, and a socket to the
// namespace it was made in: a thread of its own enters the new namespace and
// starts the fake there, whose sockets stay there when that thread has ended.
std::unique_ptr<FakePihole> startFakeAcrossALink(FakePiholeOptions options) {
  std::promise<pid_t> entered;
  auto fakeThread = entered.get_future();
  std::promise<bool> linked;
  auto link = linked.get_future();
  std::unique_ptr<FakePihole> fake;
  std::jthread side([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "a network of the fake's own: " << std::strerror(errno);
      entered.set_value(0);
      return;
    }
    entered.set_value(::gettid());
    if (!link.get() ||
        !ip({"addr", "add", std::string(kFakeLinkAddress) + "/30", "dev", kFakeLink}) ||
        !ip({"link", "set", kFakeLink, "up"}))
      return;
    options.address = kFakeLinkAddress;
    fake = startFake(std::move(options));
  });
  const pid_t tid = fakeThread.get();
  linked.set_value(tid != 0 &&
                   ip({"link", "add", kClientLink, "type", "veth", "peer", "name", kFakeLink,
                       "netns", std::to_string(tid)}) &&
                   ip({"addr", "add", kClientLinkAddress, "dev", kClientLink}) &&
                   ip({"link", "set", kClientLink, "up"}));
  side.join();
  return fake;
}

// Kept-alive exchanges one after another against `fake`, which writes each
// header line apart with Nagle's algorithm on, so that every line after the
// first waits for the client's acknowledgement of the one before. Run in the
// test's private network with the fake across a link (startFakeAcrossALink),
// so that the kernel's counter of delayed acknowledgements sees only the
// client's. The answer is a short one, of one segment, as most of a
// Pi-hole's are: on the link's ordinary MTU of 1500, exchanges of a long
// answer of many full segments met no delayed acknowledgement even with a
// client that waits, so they would not tell the two apart.
//
// A client that leaves its acknowledgements to the kernel's timer has it run
// out about once per exchange, however busy the machine: 17 to 22 times in 20
// exchanges, measured idle and at loads of 40 to 95 on 8 cores. One that
// acknowledges at once meets the timer only when its thread comes more than
// the timer's 40 ms late to what has arrived: at most twice in 20 at those
// loads, never on an idle machine. Half the exchanges lies far from both.
void expectNoAcknowledgementWait(FakePihole& fake, const HTTPClientSettings& settings) {
  constexpr int count = 20;
  HTTPClient client(settings);
  const std::string url = fake.url() + "/api/stats/summary";
  auto warm = client.send(Context::background(), get(url));  // opens the connection
  ASSERT_TRUE(warm) << warm.error().text();
  auto before = delayedAcknowledgements();
  ASSERT_TRUE(before) << "cannot read /proc/net/netstat";
  for (int i = 0; i < count; ++i) {
    auto answer = client.send(Context::background(), get(url));
    ASSERT_TRUE(answer && answer->status == 200) << (answer ? "" : answer.error().text());
  }
  auto after = delayedAcknowledgements();
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, count / 2u)
      << "delayed acknowledgements in " << count << " exchanges";
  auto log = fake.requests();
  ASSERT_EQ(log.size(), count + 1u);
  EXPECT_EQ(log.front().connection, log.back().connection) << "one kept-alive connection";
}

}  // namespace

TEST(HTTPClient, SendsOnlyTheHeadersTheCallerSets) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  auto plain = client.send(Context::background(), get(fake->url() + "/api/stats/summary"));
  ASSERT_TRUE(plain) << plain.error().text();

  HTTPRequest own = get(fake->url() + "/api/stats/summary");
  own.headers = {{"User-Agent", "Ombrel-router-check/1"},
                 {"Accept", "application/json, text/html"}};
  ASSERT_TRUE(client.send(Context::background(), own));

  auto log = fake->requests();
  ASSERT_EQ(log.size(), 2u);
  ASSERT_EQ(log[0].headers.size(), 1u) << "only Host: no Accept, User-Agent or Accept-Encoding";
  EXPECT_EQ(log[0].headers[0].first, "Host");
  EXPECT_EQ(log[0].headers[0].second, fake->address());
  EXPECT_EQ(log[1].header("User-Agent"), "Ombrel-router-check/1");
  EXPECT_EQ(log[1].header("Accept"), "application/json, text/html");
  EXPECT_FALSE(log[1].header("Accept-Encoding"));
}

TEST(HTTPClient, PostsTheBodyWithItsLengthAndNoExpectOrDefaultContentType) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  std::string big(200000, 'p');
  HTTPRequest post = get(fake->url() + "/api/auth");
  post.method = "POST";
  post.body = "{\"password\":\"" + big + "\"}";
  auto answer = client.send(Context::background(), post);
  ASSERT_TRUE(answer) << answer.error().text();
  auto log = fake->requests("POST", "/api/auth");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, *post.body);
  EXPECT_EQ(log[0].header("Content-Length"), std::to_string(post.body->size()));
  EXPECT_FALSE(log[0].header("Expect"));
  EXPECT_FALSE(log[0].header("Content-Type"));
}

TEST(HTTPClient, SendsDeleteWithoutBody) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  HTTPRequest del = get(fake->url() + "/api/auth");
  del.method = "DELETE";
  del.headers = {{"X-FTL-SID", "abc"}};
  ASSERT_TRUE(client.send(Context::background(), del));
  auto log = fake->requests("DELETE", "/api/auth");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("X-FTL-SID"), "abc");
  EXPECT_EQ(log[0].body, "");
}

TEST(HTTPClient, ReturnsStatusHeadersAndBody) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  auto answer = client.send(Context::background(), get(fake->url() + "/api/nothing-here"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 404) << "any status is an answer";
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->header("CONTENT-TYPE"), answer->header("Content-Type"));
  EXPECT_FALSE(answer->header("X-Missing"));
  EXPECT_NE(answer->body.find("not_found"), std::string::npos);
  EXPECT_FALSE(answer->bodyExceeded);
}

TEST(HTTPClient, KeepAliveReusesTheConnectionUntilIdleOnesAreClosed) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  client.closeIdleConnections();
  ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[2].connection);
  EXPECT_NE(log[3].connection, log[2].connection) << "a new connection after closeIdleConnections";
}

TEST(HTTPClient, ClosingIdleConnectionsDoesNotWaitForARunningExchange) {
  auto fake = startFake();
  // No time limit of the client's own: the held exchange ends only when the
  // test lets it go on.
  HTTPClientSettings s = guardedSettings();
  s.headerTimeout = {};
  s.exchangeTimeout = {};
  HTTPClient client(s);
  ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  // The exchange is held between the answer's header and its body until the
  // gate opens.
  std::promise<void> headerRead;
  auto running = headerRead.get_future();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  HTTPRequest held = get(fake->url() + "/api/stats/summary");
  held.readBodyFor = [&](int) {
    headerRead.set_value();
    opened.wait();
    return true;
  };
  {
    std::future<void> closing;
    std::jthread slow([&] { EXPECT_TRUE(client.send(Context::background(), held)); });
    // Declared last, so that on every way out the gate opens first: the
    // exchange can then end, and `slow` and `closing` with it.
    ScopeGuard letGo([&] { gate.set_value(); });
    ASSERT_EQ(running.wait_for(kHangGuard), std::future_status::ready);
    closing = std::async(std::launch::async, [&] { client.closeIdleConnections(); });
    EXPECT_EQ(closing.wait_for(kHangGuard), std::future_status::ready)
        << "closeIdleConnections waited for the running exchange";
  }
  // The connection of that exchange is closed once it ends.
  ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[2].connection, log[1].connection);
}

TEST(HTTPClient, KeptAliveExchangesNeverWaitForADelayedAcknowledgement) {
  if (!inPrivateNetwork()) return;
  auto fake = startFakeAcrossALink({});
  ASSERT_TRUE(fake);
  HTTPClientSettings s = guardedSettings();
  s.resolve = fixedAddresses({kFakeLinkAddress});
  expectNoAcknowledgementWait(*fake, s);
}

TEST(HTTPClient, WithoutKeepAliveEveryExchangeHasItsOwnConnection) {
  auto fake = startFake();
  HTTPClientSettings s = guardedSettings();
  s.keepAlive = false;
  HTTPClient client(s);
  ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  ASSERT_TRUE(client.send(Context::background(), get(fake->url() + "/api/history")));
  auto log = fake->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
}

TEST(HTTPClient, NeverFollowsARedirect) {
  auto fake = startFake();
  fake->addRule({.path = "/api/stats/summary", .status = 302, .location = "/api/elsewhere"});
  HTTPClient client(guardedSettings());
  auto answer = client.send(Context::background(), get(fake->url() + "/api/stats/summary"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), "/api/elsewhere");
  EXPECT_TRUE(fake->requests("GET", "/api/elsewhere").empty());
}

TEST(HTTPClient, IgnoresTheEnvironmentsProxy) {
  auto fake = startFake();
  Sentinel proxy("127.0.0.1", 0);
  ASSERT_TRUE(proxy.bound());
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  ::setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  ::setenv("ALL_PROXY", proxyURL.c_str(), 1);
  HTTPClient client(guardedSettings());
  auto answer = client.send(Context::background(), get(fake->url() + "/api/history"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(proxy.wasContacted());
}

TEST(HTTPClient, ReadsAtMostOneByteMoreThanTheBodyCap) {
  auto fake = startFake();
  constexpr std::size_t cap = 4096;
  struct Case {
    std::size_t bodyBytes;
    bool exceeded;
    std::size_t read;
  } cases[] = {
      {cap, false, cap}, {cap + 1, true, cap + 1}, {cap * 100, true, cap + 1}, {0, false, 0}};
  HTTPClient client(guardedSettings());
  for (const Case& c : cases) {
    fake->clearRules();
    fake->addRule({.path = "/api/big", .status = 200, .body = std::string(c.bodyBytes, 'b')});
    auto answer = client.send(Context::background(), get(fake->url() + "/api/big", cap));
    ASSERT_TRUE(answer) << c.bodyBytes << ": " << answer.error().text();
    EXPECT_EQ(answer->bodyExceeded, c.exceeded) << c.bodyBytes;
    EXPECT_EQ(answer->body.size(), c.read) << c.bodyBytes;
  }
}

TEST(HTTPClient, LeavesTheBodyUnreadForAStatusTheCallerDoesNotWant) {
  auto fake = startFake();
  fake->addRule({.path = "/api/slow-error", .bodyDelay = 10s, .status = 500, .body = "late"});
  HTTPClient client(guardedSettings());
  HTTPRequest r = get(fake->url() + "/api/slow-error");
  r.readBodyFor = [](int status) { return status == 200; };
  auto answer = client.send(Context::background(), r);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
}

TEST(HTTPClient, EveryTimeOutIsADeadlineError) {
  auto fake = startFake();
  fake->addRule({.path = "/api/slow-header", .delay = 10s});
  fake->addRule({.path = "/api/slow-body", .bodyDelay = 10s});

  HTTPClientSettings headerLimit = guardedSettings();
  headerLimit.headerTimeout = 200ms;
  HTTPClientSettings exchangeLimit = guardedSettings();
  exchangeLimit.exchangeTimeout = 300ms;
  HTTPClientSettings none = guardedSettings();
  none.headerTimeout = {};
  none.exchangeTimeout = {};

  struct Case {
    const char* what;
    HTTPClientSettings settings;
    std::string path;
    Clock::duration contextTimeout;  // zero: a context without a deadline
  } cases[] = {
      {"answer header", headerLimit, "/api/slow-header", {}},
      {"whole exchange, slow header", exchangeLimit, "/api/slow-header", {}},
      {"whole exchange, slow body", exchangeLimit, "/api/slow-body", {}},
      {"context deadline", none, "/api/slow-body", 200ms},
  };
  for (const Case& c : cases) {
    // Made as its case starts, so that its deadline falls within the exchange.
    auto ctx = c.contextTimeout > Clock::duration::zero()
                   ? Context::withTimeout(Context::background(), c.contextTimeout)
                   : Context::background();
    HTTPClient client(c.settings);
    auto answer = client.send(ctx, get(fake->url() + c.path));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_TRUE(answer.error().isDeadline()) << c.what << ": " << answer.error().text();
  }
}

TEST(HTTPClient, ACancelledContextEndsTheExchangeWithoutADeadline) {
  auto fake = startFake();
  fake->addRule({.path = "/api/slow", .delay = 10s});
  // No time limit of the client's own, which a slow canceller could meet first.
  HTTPClientSettings s = guardedSettings();
  s.headerTimeout = {};
  s.exchangeTimeout = {};
  HTTPClient client(s);
  auto ctx = Context::withCancel(Context::background());
  // Cancels once the request has reached the fake, so that the cancel ends a
  // running exchange rather than one not begun.
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && fake->requests("GET", "/api/slow").empty())
      std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  auto answer = client.send(ctx, get(fake->url() + "/api/slow"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(kCanceledKind)) << answer.error().text();
  EXPECT_FALSE(answer.error().isDeadline());
}

TEST(HTTPClient, RefusesAnAnswerHeaderOverTheCap) {
  auto fake = startFake();
  fake->addRule({.path = "/api/long-header", .status = 302, .location = std::string(5000, 'l')});
  HTTPClientSettings s = guardedSettings();
  s.maxHeaderBytes = 4096;
  HTTPClient client(s);
  auto answer = client.send(Context::background(), get(fake->url() + "/api/long-header"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("answer header exceeds 4096 bytes"), std::string::npos)
      << answer.error().text();
}

TEST(HTTPClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  auto fake = startFake();
  HTTPClient client(guardedSettings());
  HTTPRequest r = get(fake->url() + "/api/history");
  r.headers = {{"X-FTL-SID", "secret\r\nX-Injected: 1"}};
  auto answer = client.send(Context::background(), r);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("invalid request header X-FTL-SID"), std::string::npos);
  EXPECT_EQ(answer.error().text().find("secret"), std::string::npos);
  EXPECT_TRUE(fake->requests().empty());
}

// In a network of the test's own, where the fake's port is free on every
// loopback address: the machine's 127.0.0.1 may hold it for another
// connection (or one in TIME-WAIT).
TEST(HTTPClientDialer, ConnectsOnlyToTheResolvedAddressesNeverTheURLHost) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake({.address = "127.0.0.2"});
  Sentinel placeholder("127.0.0.1", fake->port());
  ASSERT_TRUE(placeholder.bound());
  std::mutex mu;
  std::vector<std::pair<std::string, int>> asked;
  HTTPClientSettings s = guardedSettings();
  s.resolve = [&](const ContextPtr&, std::string_view host,
                  int port) -> Result<std::vector<IPAddress>> {
    std::lock_guard lock(mu);
    asked.emplace_back(std::string(host), port);
    return std::vector<IPAddress>{*IPAddress::parse("127.0.0.2")};
  };
  HTTPClient client(s);
  std::string url = "http://pi.test:" + std::to_string(fake->port()) + "/api/history";
  auto answer = client.send(Context::background(), get(url));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "pi.test");
  EXPECT_EQ(asked[0].second, fake->port());
  EXPECT_FALSE(placeholder.wasContacted());
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("Host"), "pi.test:" + std::to_string(fake->port()));
}

TEST(HTTPClientDialer, ARefusedResolveMakesNoConnection) {
  Sentinel target("127.0.0.1", 0);
  ASSERT_TRUE(target.bound());
  HTTPClientSettings s = guardedSettings();
  s.resolve = [](const ContextPtr&, std::string_view, int) -> Result<std::vector<IPAddress>> {
    return fail("address is outside the local network");
  };
  HTTPClient client(s);
  auto answer =
      client.send(Context::background(),
                  get("http://127.0.0.1:" + std::to_string(target.port()) + "/api/history"));
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text().find("address is outside the local network"), std::string::npos)
      << answer.error().text();
  EXPECT_FALSE(target.wasContacted());
}

// In a network of the test's own, where nothing else listens on the fake's
// port of 127.0.0.3 or 127.0.0.4.
TEST(HTTPClientDialer, TriesTheAddressesInOrderAndReportsTheLastFailure) {
  if (!inPrivateNetwork()) return;
  auto fake = startFake({.address = "127.0.0.2"});
  int port = fake->port();
  HTTPClientSettings s = guardedSettings();
  s.resolve = fixedAddresses({"127.0.0.3", "127.0.0.2"});
  HTTPClient second(s);
  std::string url = "http://pi.test:" + std::to_string(port) + "/api/history";
  auto answer = second.send(Context::background(), get(url));
  ASSERT_TRUE(answer) << "the second address answers after the first refused: "
                      << answer.error().text();
  EXPECT_EQ(answer->status, 200);

  s.resolve = fixedAddresses({"127.0.0.3", "127.0.0.4"});
  HTTPClient neither(s);
  auto failed = neither.send(Context::background(), get(url));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("connect 127.0.0.4:" + std::to_string(port)),
            std::string::npos)
      << failed.error().text();
  EXPECT_NE(failed.error().text().find("Connection refused"), std::string::npos);
}

TEST(HTTPClientDialer, DialsIPv6Addresses) {
  auto fake = FakePihole::start({.address = "::1"});
  if (!fake) GTEST_SKIP() << "no IPv6 loopback: " << fake.error().text();
  HTTPClientSettings s = guardedSettings();
  s.resolve = fixedAddresses({"::1"});
  HTTPClient client(s);
  auto answer = client.send(Context::background(), get((*fake)->url() + "/api/history"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
}

// TLS against the system trust store: the test CA is made trusted inside a
// mount namespace of a child run (see TLSInMountNamespace below).
TEST(HTTPClientTLS, VerifiesAgainstTheSystemTrustStore) {
  auto run = runInMountNamespace("HTTPClientTLSInMountNamespace.*");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->find("[  SKIPPED ]"), std::string::npos) << *run;
  EXPECT_NE(run->find("[  PASSED  ]"), std::string::npos) << *run;
}

class HTTPClientTLSInMountNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (!inTestMountNamespace()) GTEST_SKIP() << "runs inside HTTPClientTLS only";
    auto folder = makeTestFolder("ombrel-tls");
    ASSERT_TRUE(folder);
    folder_ = *folder;
    auto trusted = TestCA::create(folder_ + "/trusted");
    auto untrusted = TestCA::create(folder_ + "/untrusted", "Untrusted Test CA");
    ASSERT_TRUE(trusted && untrusted);
    trusted_.emplace(*trusted);
    untrusted_.emplace(*untrusted);
    auto ok = trustTestCA(*trusted_, folder_);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  void TearDown() override {
    if (folder_.empty()) return;
    // The next test of this run trusts its own CA over the system bundle again.
    ::umount(kSystemCABundle);
    std::filesystem::remove_all(folder_);
  }

  // The options of a fake that serves a certificate for `name` issued by `ca`.
  static FakePiholeOptions tls(const TestCA& ca, const std::string& name) {
    auto cert = ca.issue(name);
    EXPECT_TRUE(cert);
    return cert ? FakePiholeOptions{.tlsCertFile = cert->certFile, .tlsKeyFile = cert->keyFile}
                : FakePiholeOptions{};
  }

  std::string folder_;
  std::optional<TestCA> trusted_;
  std::optional<TestCA> untrusted_;
};

TEST_F(HTTPClientTLSInMountNamespace, AcceptsTheRightNameAndRefusesWrongOrUntrusted) {
  struct Case {
    const char* what;
    bool trustedCA;
    std::string certName;
    std::string serverName;
    bool ok;
  } cases[] = {
      {"server name in the certificate", true, "pi.test", "pi.test", true},
      {"URL's IP literal in the certificate", true, "127.0.0.1", "", true},
      {"other name in the certificate", true, "other.test", "pi.test", false},
      {"IP literal without IP in the certificate", true, "pi.test", "", false},
      {"untrusted CA", false, "pi.test", "pi.test", false},
  };
  for (const Case& c : cases) {
    auto fake = startFake(tls(c.trustedCA ? *trusted_ : *untrusted_, c.certName));
    HTTPClientSettings s = guardedSettings();
    s.tlsServerName = c.serverName;
    s.resolve = fixedAddresses({"127.0.0.1"});
    HTTPClient client(s);
    auto answer = client.send(Context::background(), get(fake->url() + "/api/history"));
    EXPECT_EQ(answer.has_value(), c.ok)
        << c.what << ": " << (answer ? "answered" : answer.error().text());
    if (c.ok && answer) {
      ASSERT_EQ(fake->requests().size(), 1u);
      EXPECT_EQ(fake->requests()[0].header("Host"), fake->address())
          << "the Host header stays the URL's, whatever the server name";
    }
    if (!answer) {
      EXPECT_FALSE(answer.error().isDeadline()) << c.what;
    }
  }
}

TEST_F(HTTPClientTLSInMountNamespace, KeptAliveExchangesNeverWaitForADelayedAcknowledgement) {
  auto fake = startFakeAcrossALink(tls(*trusted_, "pi.test"));
  ASSERT_TRUE(fake);
  HTTPClientSettings s = guardedSettings();
  s.tlsServerName = "pi.test";
  s.resolve = fixedAddresses({kFakeLinkAddress});
  expectNoAcknowledgementWait(*fake, s);
}
