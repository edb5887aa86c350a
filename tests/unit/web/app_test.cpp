/*
 * Drives the App's HTTP handler through ServeHTTP, without a socket. AppFixture builds a demo App
 * over a hosts file and traffic file that do not exist, with two assets, an extra allowed host and
 * a Quit callback that counts its calls. Its serve helper repeats what the server does. It asks
 * plan() for the body limit, hands over the body or an over-limit error, runs the handler and
 * copies a shared cached body into the plain body. The tests cover host checks, edit rights,
 * headers, routes, cached state bytes, the order of POST rules, quitting and request planning.
 */
#include "web/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

struct AppFixture : ::testing::Test {
  // Runs after the constructors of derived fixtures, so their demo and quitDelay values are in
  // place when the fleet and App are made.
  void SetUp() override {
    auto fleet = NewFleet("/nonexistent/hosts.json", demo, 0s);
    ASSERT_TRUE(fleet);
    HTTPOptions o;
    // Asset keys carry a static/ prefix that the routes drop: /fonts/... is served while
    // /static/index.html is 404.
    o.Assets = {{"static/index.html", "<!doctype html>"},
                {"static/fonts/Geist-Variable.woff2", "font"}};
    o.Fleet = *fleet;
    fleet_ = *fleet;
    o.Demo = demo;
    o.TrafficFile = "/nonexistent/traffic.json";
    // HostCheck accepts NAS.LAN and nas.lan:9999, so this entry matches after trimming and case
    // folding; the empty entry still lets no empty Host through.
    o.AllowedHosts = {"", " NAS.lan "};
    o.Version = "9.9.9";
    // Counts calls under quitMu and wakes quitWasCalled.
    o.Quit = [this] {
      std::lock_guard lock(quitMu);
      quits++;
      quitCalled.notify_all();
    };
    o.QuitDelay = quitDelay;
    auto made = NewApp(std::move(o));
    ASSERT_TRUE(made);
    app = *made;
  }

  // Defaults to a loopback peer, a local address on port 9999 and a Host header naming it, which
  // passes the host check.
  ServerRequest request(std::string method, std::string target,
                        std::string peer = "127.0.0.1:5000") {
    ServerRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.add("Host", "127.0.0.1:9999");
    r.peerAddress = std::move(peer);
    r.localAddress = "127.0.0.1:9999";
    return r;
  }

  // Serves the request as the HTTP server does: its body as far as the
  // plan takes it, then the handler.
  ServerResponse serve(ServerRequest r, std::string body = "") {
    // An over-limit body becomes an error value, as the server would hand it over; a limit of 0
    // refuses any non-empty body.
    if (body.size() > app->plan(r).bodyLimit) {
      r.body = fail("http: request body too large");
    } else {
      r.body = std::move(body);
    }
    ServerResponse answer;
    app->ServeHTTP(r, answer);
    // State answers may carry a shared cached body; copying it lets every test read body the same
    // way.
    if (answer.sharedBody) answer.body = answer.sharedBody->bytes();
    return answer;
  }

  ServerResponse post(std::string path, std::string body, std::string peer = "127.0.0.1:5000") {
    auto r = request("POST", std::move(path), std::move(peer));
    // X-Tarvolin: 1 is what the POST rules require; a missing header or the value true gets
    // Forbidden.
    r.headers.add("X-Tarvolin", "1");
    return serve(std::move(r), std::move(body));
  }

  const std::shared_ptr<Fleet>& appFleet() const { return fleet_; }

  // Waits (at most 20 s) until `Quit` has been called. Returns whether it was.
  bool quitWasCalled() {
    std::unique_lock lock(quitMu);
    // wait_for with a predicate returns the predicate's final value, so a timeout gives false.
    return quitCalled.wait_for(lock, 20s, [&] { return quits > 0; });
  }

  bool demo = true;
  Clock::duration quitDelay = kQuitDelay;
  std::shared_ptr<Fleet> fleet_;
  std::shared_ptr<App> app;
  std::mutex quitMu;  // with quitCalled: tells of each call of Quit
  std::condition_variable quitCalled;
  // Atomic so tests can read it without taking quitMu.
  std::atomic<int> quits{0};
};

// Falls back to a marker and the raw body, so a failing expectation shows what came back.
std::string errorText(const ServerResponse& answer) {
  auto v = parseJSON(answer.body);
  if (!v || !v->is_object() || !v->as_object().contains("error"))
    return "(no error) " + answer.body;
  return std::string(v->at("error").as_string());
}

}  // namespace

// Lowercases and drops the port. Brackets mark an IPv6 host; an unbracketed name with several
// colons is taken whole, and a zone is kept.
TEST(HostName, SplitsLikeTheHTTPLayer) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Example.LAN:9999", "example.lan"},
               {"[::1]:9999", "::1"},
               {"[::1]", "::1"},
               {"::1", "::1"},
               {"localhost", "localhost"},
               {"", ""},
               {"a:b:c", "a:b:c"},
               {"[fe80::1%en0]:80", "fe80::1%en0"},
               {"host:", "host"}};
  for (const auto& c : cases) EXPECT_EQ(hostName(c.in), c.out) << c.in;
}

// The APIError found inside the wrapped error sets status and text; any other error becomes 500
// with a general text, and its own text stays out of the answer.
TEST(SendError, FindsTheAPIErrorInTheChain) {
  ServerResponse answer;
  sendError(answer, Error::wrap("outer: ", APIError(409, "Duplicate.")));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, "{\"error\":\"Duplicate.\"}\n");
  ServerResponse plain;
  sendError(plain, Error("secret detail"));
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(errorText(plain), "The request could not be completed. Check the local app log.");
}

// 32 characters, all from the URL-safe base64 alphabet.
TEST_F(AppFixture, SetupTokenIs32URLSafeCharacters) {
  const std::string& token = app->SetupToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

// A refused host still gets a 403 answer carrying the version header. An absolute target naming
// another host fails even though its Host header passes.
TEST_F(AppFixture, HostCheck) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"LOCALHOST:9999", true}, {"127.0.0.1", true},
               {"[::1]:9999", true},     {"192.168.1.20:9999", true},
               {"nas.lan:9999", true},   {"NAS.LAN", true},
               {"other.lan", false},     {"", false},
               {"fe80::1%en0", false}};
  for (const auto& c : cases) {
    auto r = request("GET", "/healthz");
    r.headers.set("Host", c.host);
    EXPECT_EQ(app->hostOK(r), c.ok) << c.host;
    auto answer = serve(std::move(r));
    EXPECT_EQ(answer.status, c.ok ? 200 : 403) << c.host;
    EXPECT_EQ(answer.headers.get("X-Ombrel"), "9.9.9");
  }
  auto absolute = request("GET", "http://evil.example/api/state");
  EXPECT_FALSE(app->hostOK(absolute));
}

// X-Forwarded-For takes both rights from a loopback peer, and the setup token gives back only the
// edit right. A peer using the server's own LAN address may edit but is not the local browser.
// Another LAN peer needs the exact token; a prefix, an empty value or a longer one fail.
TEST_F(AppFixture, EditRightAndLocalBrowser) {
  auto loop = request("GET", "/");
  EXPECT_TRUE(app->canEdit(loop));
  EXPECT_TRUE(localBrowser(loop));
  auto proxied = loop;
  proxied.headers.add("X-Forwarded-For", "10.0.0.9");
  EXPECT_FALSE(app->canEdit(proxied));
  EXPECT_FALSE(localBrowser(proxied));
  proxied.headers.add("X-Setup-Token", app->SetupToken());
  EXPECT_TRUE(app->canEdit(proxied));

  auto lan = request("GET", "/", "192.168.1.5:40000");
  lan.localAddress = "192.168.1.5:9999";
  EXPECT_TRUE(app->canEdit(lan));
  EXPECT_FALSE(localBrowser(lan));

  auto other = request("GET", "/", "192.168.1.7:40000");
  other.localAddress = "192.168.1.5:9999";
  EXPECT_FALSE(app->canEdit(other));
  std::string token = app->SetupToken();
  for (std::string wrong : {token.substr(1), std::string(""), token + "x"}) {
    auto r = other;
    r.headers.set("X-Setup-Token", wrong);
    EXPECT_FALSE(app->canEdit(r));
  }
  other.headers.set("X-Setup-Token", token);
  EXPECT_TRUE(app->canEdit(other));
}

// The same five headers appear on a 404, a 405 and an asset; the asset may be cached, the page is
// no-store.
TEST_F(AppFixture, SecurityHeadersOnEveryAnswer) {
  for (auto answer : {serve(request("GET", "/nope")), serve(request("PUT", "/")),
                      serve(request("GET", "/fonts/Geist-Variable.woff2"))}) {
    EXPECT_EQ(answer.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.headers.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(answer.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(answer.headers.get("X-Ombrel"), "9.9.9");
  }
  EXPECT_EQ(serve(request("GET", "/fonts/Geist-Variable.woff2")).headers.get("Cache-Control"),
            "public, max-age=604800");
  EXPECT_EQ(serve(request("GET", "/")).headers.get("Cache-Control"), "no-store");
}

// Paths are matched after percent-decoding and without the query, but case, a trailing slash and a
// double slash matter. Methods are case-sensitive, so get is 405. Demo traffic devices lose their
// id on the way out.
TEST_F(AppFixture, Routes) {
  EXPECT_EQ(serve(request("GET", "/healthz")).body, "ok");
  EXPECT_EQ(serve(request("GET", "/heal%74hz")).body, "ok") << "the path is matched decoded";
  EXPECT_EQ(serve(request("HEAD", "/healthz")).body, "");
  auto state = serve(request("GET", "/api/state?x=1"));
  EXPECT_EQ(state.status, 200);
  auto doc = parseJSON(state.body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("native_version").as_string(), "9.9.9");
  EXPECT_EQ(doc->at("can_quit").as_bool(), true);
  for (const char* path : {"/API/STATE", "/api/state/", "//api/state", "/static/index.html",
                           "/fonts/OFL.txt", "/guide/routers"}) {
    auto answer = serve(request("GET", path));
    EXPECT_EQ(answer.status, path == std::string("/guide/routers") ? 500 : 404) << path;
  }
  EXPECT_EQ(serve(request("GET", "/nope")).body, "404 page not found\n");
  auto put = serve(request("PUT", "/"));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.headers.get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(errorText(put), "Method not allowed.");
  EXPECT_EQ(serve(request("get", "/")).status, 405);
  auto traffic = parseJSON(serve(request("GET", "/api/traffic")).body);
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->at("status").as_string(), "demo");
  for (const auto& device : traffic->at("devices").as_array()) {
    EXPECT_FALSE(device.as_object().contains("id"));
  }
}

TEST_F(AppFixture, StateAndAdminAnswersAreTheDocumentsAsTheyWereEncodedBeforeTheCache) {
  // The answer as it was built per request: a copy made by encoding and
  // decoding, the two members added, then encoded.
  auto encodedCopy = [](const json::object& document) {
    // Encoding then decoding gives the members and texts the cached bytes were built from.
    json::value copy = *parseJSON(writeJSON(document));
    return copy.as_object();
  };
  struct Case {
    const char* peer;
    const char* forwarded;
    bool canQuit;
  } cases[] = {{"127.0.0.1:5000", "", true},
               {"192.168.1.20:5000", "", false},
               {"127.0.0.1:5000", "10.0.0.1", false}};
  // can_quit is true only for a loopback peer with no X-Forwarded-For, and a second request gets
  // the very same shared bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + std::string(" ") + c.forwarded);
    auto r = request("GET", "/api/state", c.peer);
    if (*c.forwarded != 0) r.headers.add("X-Forwarded-For", c.forwarded);
    ServerResponse first;
    app->ServeHTTP(r, first);
    json::object expected = encodedCopy(*appFleet()->StateDocument());
    expected["native_version"] = "9.9.9";
    expected["can_quit"] = c.canQuit;
    ASSERT_TRUE(first.sharedBody);
    EXPECT_EQ(first.sharedBody->bytes(), writeJSON(expected) + "\n");
    EXPECT_EQ(first.headers.get("Content-Type"), "application/json; charset=utf-8");
    ServerResponse again;
    app->ServeHTTP(r, again);
    EXPECT_EQ(again.sharedBody, first.sharedBody) << "the same bytes until the next poll";
  }
  ServerResponse admin = serve(request("GET", "/api/admin"));
  EXPECT_EQ(admin.body, writeJSON(encodedCopy(appFleet()->Admin())) + "\n");
  // A poll makes a new state document, so the cached bytes are rebuilt.
  appFleet()->pollOnce(Context::background());
  auto after = serve(request("GET", "/api/state"));
  json::object expected = encodedCopy(*appFleet()->StateDocument());
  expected["native_version"] = "9.9.9";
  expected["can_quit"] = true;
  EXPECT_EQ(after.body, writeJSON(expected) + "\n") << "a new poll gives new bytes";
}

// The header check comes before the body is read. An empty or blank body counts as no body and
// reaches the demo refusal. {"a":""} plus 8192-8 x's is 8192 bytes in all and passes; one more
// byte is refused.
TEST_F(AppFixture, PostRulesInOrder) {
  auto noHeader = request("POST", "/api/setup/add");
  EXPECT_EQ(errorText(serve(noHeader, "{}")), "Forbidden.");
  auto trueHeader = request("POST", "/api/setup/add");
  trueHeader.headers.add("X-Tarvolin", "true");
  EXPECT_EQ(errorText(serve(trueHeader, "{}")), "Forbidden.");

  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "Demo mode. Nothing is saved."},
      {" \n", "Demo mode. Nothing is saved."},
      {"null", "Expected a JSON object."},
      {"[]", "Invalid request body (maximum 8 KiB)."},
      {"{", "Invalid request body (maximum 8 KiB)."},
      {"{} {}", "Expected one JSON object."},
      {"{} x", "Expected one JSON object."},
      {"{\"a\":\"" + std::string(8192 - 8, 'x') + "\"}", "Demo mode. Nothing is saved."},
      {"{\"a\":\"" + std::string(8192 - 7, 'x') + "\"}", "Invalid request body (maximum 8 KiB)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorText(post("/api/setup/add", c.body)), c.error) << c.body;
  EXPECT_EQ(errorText(post("/api/setup/remove", "{}")), "Demo mode. Nothing is saved.");
  // In demo mode even an unknown path gets the demo refusal, unlike the 404 in live mode.
  EXPECT_EQ(errorText(post("/api/unknown", "{}")), "Demo mode. Nothing is saved.");
  // Scan answers in demo mode: a non-object body gets 400, an object gets 200.
  EXPECT_EQ(post("/api/setup/scan", "5").status, 400);
  EXPECT_EQ(post("/api/setup/scan", "{\"cidr\":5}").status, 200);
}

// Forwarded requests are refused. A local one is answered at once and Quit runs later, so the test
// waits for it, then checks it ran exactly once.
TEST_F(AppFixture, QuitOnlyFromTheLocalBrowser) {
  auto proxied = request("POST", "/api/quit");
  proxied.headers.add("X-Tarvolin", "1");
  proxied.headers.add("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(errorText(serve(proxied, "")),
            "Quit is available only on the computer running Ombrel.");
  auto ok = post("/api/quit", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_TRUE(quitWasCalled());
  EXPECT_EQ(quits, 1);
}

// A non-string address is refused even in demo mode; any string gets the demo answer with a
// five-entry catalog.
TEST_F(AppFixture, RouterEndpoint) {
  EXPECT_EQ(errorText(post("/api/setup/router", "{\"address\":5}")),
            "Type a private router IPv4 address.");
  auto demoAnswer = parseJSON(post("/api/setup/router", "{\"address\":\"not an address\"}").body);
  ASSERT_TRUE(demoAnswer);
  EXPECT_EQ(demoAnswer->at("demo").as_bool(), true);
  EXPECT_EQ(demoAnswer->at("catalog").as_array().size(), 5u);
}

struct LiveAppFixture : AppFixture {
  // Runs before SetUp, which reads demo.
  LiveAppFixture() { demo = false; }
};

// Cheap answers stay on the I/O thread with no body, and the traffic read goes to shortWork. Only
// an accepted change request goes to longWork, with an 8192-byte body. Every refused change is
// answered unread on the I/O thread.
TEST_F(LiveAppFixture, PlansEachRequestByWhatItWaitsOn) {
  auto change = [&](std::string peer, std::string tarvolin, std::string host = "127.0.0.1") {
    auto r = request("POST", "/api/setup/scan", std::move(peer));
    r.headers.set("Host", std::move(host));
    if (!tarvolin.empty()) r.headers.add("X-Tarvolin", std::move(tarvolin));
    return r;
  };
  struct Case {
    ServerRequest request;
    HTTPLane lane;
    std::size_t bodyLimit;
    const char* sentence;
  } cases[] = {
      {request("GET", "/healthz"), HTTPLane::ioThread, 0, "the health answer waits on nothing"},
      {request("GET", "/api/state?x=1"), HTTPLane::ioThread, 0, "the published state"},
      {request("HEAD", "/api/admin"), HTTPLane::ioThread, 0, "the admin document"},
      {request("GET", "/api/setup"), HTTPLane::ioThread, 0, "the setup view"},
      {request("GET", "/"), HTTPLane::ioThread, 0, "a file"},
      {request("GET", "/api/traffic"), HTTPLane::shortWork, 0, "the traffic file is read"},
      {request("GET", "/api/tr%61ffic?x"), HTTPLane::shortWork, 0, "the same path decoded"},
      {change("127.0.0.1:5000", "1"), HTTPLane::longWork, 8192,
       "a change request with the edit right waits on the fleet, after its body"},
      {change("127.0.0.1:5000", ""), HTTPLane::ioThread, 0, "no X-Tarvolin: refused unread"},
      {change("192.168.1.7:1000", "1"), HTTPLane::ioThread, 0, "no edit right: refused unread"},
      {change("127.0.0.1:5000", "1", "evil.example"), HTTPLane::ioThread, 0,
       "a foreign host: refused unread"},
  };
  for (const Case& c : cases) {
    HTTPPlan got = app->plan(c.request);
    EXPECT_EQ(got.lane, c.lane) << c.sentence;
    EXPECT_EQ(got.bodyLimit, c.bodyLimit) << c.sentence;
  }
}

// In live mode a peer without the edit right is locked out, and an unknown setup path is 404.
TEST_F(LiveAppFixture, LockedWithoutTheEditRight) {
  EXPECT_EQ(errorText(post("/api/setup/add", "{}", "192.168.1.7:1000")), "locked");
  auto unknown = post("/api/setup/unknown", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  EXPECT_EQ(errorText(post("/api/setup/remove", "{\"id\":\"none\"}")), "No Pi-hole with that id.");
}

TEST_F(AppFixture, PostBodyReadLikeTheFleetReadsJSON) {
  std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      // A number no double can hold is refused, not turned into null.
      {"{\"port\":1e400}", "Invalid request body (maximum 8 KiB)."},
      {"{\"a\":[-1e999]}", "Invalid request body (maximum 8 KiB)."},
      // Deep nesting within 8 KiB is read like any other body.
      {"{\"a\":" + deep + "}", "Demo mode. Nothing is saved."},
      {"{\"a\":" + deep + "} x", "Expected one JSON object."},
      // Bad UTF-8 is read as U+FFFD, in texts and in member names.
      {"{\"label\":\"\xff\",\"\xfe\":1}", "Demo mode. Nothing is saved."},
      {"{\"a\":1,\"a\":2}", "Demo mode. Nothing is saved."},
  };
  // Duplicate member names pass as well; the last case shows it.
  for (const auto& c : cases)
    EXPECT_EQ(errorText(post("/api/setup/add", c.body)), c.error) << c.body;
}

// The host inside an absolute target is checked instead of the Host header.
TEST_F(AppFixture, AbsoluteTargetsTakeTheirHostAndPath) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"http://127.0.0.1:9999/healthz", 200},
      // No path is not the path "/".
      {"http://127.0.0.1:9999", 404},
      // Without a host in the target, the Host header counts.
      {"http:/healthz", 200},
      {"http://evil.example/healthz", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(request("GET", c.target)).status, c.status) << c.target;
  }
}

TEST_F(AppFixture, EditRightComparesZonesAndMappedAddresses) {
  struct Case {
    const char* peer;
    const char* local;
    bool canEdit;
  } cases[] = {
      {"[fe80::1%eth0]:5000", "[fe80::1%eth0]:9999", true},
      {"[fe80::1%eth0]:5000", "[fe80::1%eth1]:9999", false},
      {"[fe80::1]:5000", "[fe80::1%eth0]:9999", false},
      {"[::ffff:192.168.1.5]:5000", "192.168.1.5:9999", true},
      {"192.168.1.5:5000", "[::ffff:192.168.1.5]:9999", true},
      {"[::ffff:127.0.0.1]:5000", "192.168.1.5:9999", true},
      {"[fe80::1%]:5000", "[fe80::1%]:9999", false},
      {"192.168.1.6:5000", "192.168.1.5:9999", false},
  };
  for (const auto& c : cases) {
    auto r = request("GET", "/", c.peer);
    r.localAddress = c.local;
    EXPECT_EQ(app->canEdit(r), c.canEdit) << c.peer << " to " << c.local;
  }
  auto mapped = request("GET", "/", "[::ffff:127.0.0.1]:5000");
  EXPECT_TRUE(localBrowser(mapped));
}

// A timer that no busy machine lets fire before the App goes: the reset
// returns only once the timer has honoured its stop.
struct LongQuitDelayFixture : AppFixture {
  LongQuitDelayFixture() { quitDelay = 1h; }
};

// The quit answer arrives while the hour-long timer is still pending; reset destroys the App, and
// the count is read right after it returns.
TEST_F(LongQuitDelayFixture, QuitTimerStopsWithTheApp) {
  EXPECT_EQ(post("/api/quit", "").status, 200);
  app.reset();
  EXPECT_EQ(quits, 0);
}
