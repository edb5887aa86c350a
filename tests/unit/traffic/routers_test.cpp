/*
 * Tests router discovery: the catalogue of supported platforms, the private-IPv4 address rule, the
 * flow that picks a typed, configured or listed gateway, and identifying a router from its status
 * endpoint and front page. Most tests pass a scripted status reader and gateway lister to
 * discoverRouterWith or identifyRouter. They then check which reads happen, in what order, and the
 * exact JSON answer, all without a network. ScriptedRouter records each address-plus-path it is
 * asked for, and small helpers build the exact candidate objects the code must return. The live
 * tests run themselves again inside a fresh network namespace, build a veth link with a default
 * route, and start a fake router so the real reader and lister are checked end to end.
 */
#include "traffic/routers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/fake_router.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// These are the exact user-facing texts the code must return. Tests compare error and message text
// for equality, so any change to the wording in the routers code must be made here too.
constexpr const char* kNotAnAddress =
    "Use the router's private IPv4 address, without a port or URL.";
constexpr const char* kNotPrivate = "Router discovery is limited to private IPv4 addresses.";
constexpr const char* kSkipped = "This address is excluded by TARVOLIN_SCAN_SKIP.";
constexpr const char* kNoGateway =
    "No private IPv4 gateway found. Type your router address. Containers, VPNs and IPv6-only "
    "networks can hide the home gateway.";
// Discovery chooses between these two messages by where the address came from: a typed address
// gives the first, and a listed gateway or the address variable gives the second.
constexpr const char* kCheckedTyped =
    "Checked the address you supplied. No router settings were changed.";
constexpr const char* kCheckedGateway =
    "Checked the dashboard server gateway only. No router settings were changed.";
// pageHint puts this text into every candidate found by a keyword on the router's page rather than
// by the status signature.
constexpr const char* kPageHintEvidence =
    "The router page mentions this platform. Confirm the model before choosing a collector.";

// Sets TARVOLIN_ROUTER_ADDRESS for the life of the object.
class RouterAddressVariable {
 public:
  // A null value unsets the variable, so a test can require its absence even if the environment
  // that runs the tests had set it.
  explicit RouterAddressVariable(const char* value) {
    if (value != nullptr) {
      ::setenv("TARVOLIN_ROUTER_ADDRESS", value, 1);
    } else {
      ::unsetenv("TARVOLIN_ROUTER_ADDRESS");
    }
  }
  // This always unsets the variable and does not restore any earlier value. The environment is
  // process-wide, so later tests in the same run see no variable.
  ~RouterAddressVariable() { ::unsetenv("TARVOLIN_ROUTER_ADDRESS"); }
};

// The status is always 200. Tests that need other statuses use the fake router in the live
// section.
HTTPResponse answerWith(std::string body, std::vector<HTTPHeader> headers = {}) {
  HTTPResponse answer;
  answer.status = 200;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

// A status reader with one canned answer (or failure) per path; it records
// every read and fails for paths it does not know.
class ScriptedRouter {
 public:
  // A second call for the same path replaces the first answer.
  void answer(const std::string& path, HTTPResponse response) {
    answers_[path] = std::move(response);
  }

  // The lambda captures this, so the ScriptedRouter must outlive every call made through the
  // returned reader. Each test keeps it on the stack for the whole identify or discover call.
  RouterStatusReader reader() {
    return [this](const ContextPtr& ctx, const std::string& address,
                  const std::string& path) -> Result<HTTPResponse> {
      // The lock is held while onRead runs, so an onRead hook must not call reads(): std::mutex is
      // not recursive and that call would deadlock.
      std::lock_guard lock(mu_);
      // Every read is recorded before the lookup, failed ones included.
      // FailedReadsLeaveTheRouterUnidentified depends on this when it counts two attempts against
      // a router with no answers.
      reads_.push_back(address + path);
      if (onRead) onRead(ctx);
      auto found = answers_.find(path);
      // Any path with no canned answer fails, which is how tests stand in for an endpoint that
      // cannot be reached.
      if (found == answers_.end()) return fail("connection refused");
      return found->second;
    };
  }

  // Returns a copy taken under the lock, so callers can compare it after the reader has been used,
  // without sharing the live vector.
  std::vector<std::string> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // This hook is called inside each read with the context the code passed in. Tests use it to
  // capture that context or to cancel a budget in the middle of a read.
  std::function<void(const ContextPtr&)> onRead;

 private:
  // The mutex is mutable so the const reads() can still lock it.
  mutable std::mutex mu_;
  std::map<std::string, HTTPResponse> answers_;
  std::vector<std::string> reads_;
};

// The addresses are captured by value, so the returned lister keeps its own list. If a counter is
// given, it must outlive the lister and is incremented on every call.
RouterGatewayLister listing(std::vector<std::string> addresses, int* calls = nullptr) {
  return [addresses, calls](const ContextPtr&) -> Result<std::vector<std::string>> {
    if (calls != nullptr) ++*calls;
    return addresses;
  };
}

// ADD_FAILURE records a non-fatal failure and still returns an empty list, so the code can go on
// and the test reports the unexpected call instead of crashing.
RouterGatewayLister listerNeverCalled() {
  return [](const ContextPtr&) -> Result<std::vector<std::string>> {
    ADD_FAILURE() << "the gateway lister was called";
    return std::vector<std::string>{};
  };
}

// Like listerNeverCalled, this records a failure that names the address and path that were
// contacted. It then returns an error so the code can continue.
RouterStatusReader readerNeverCalled() {
  return [](const ContextPtr&, const std::string& address,
            const std::string& path) -> Result<HTTPResponse> {
    ADD_FAILURE() << "the router was contacted at " << address << path;
    return fail("not reached");
  };
}

// Assumes the member exists and holds a string. It is used only on catalogue rows, where every
// member is a string.
std::string text(const json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// Gives 0 when the error carries no API error. A check for 400 therefore separates a refusal
// reported to the client from any other failure.
int apiStatus(const Error& e) {
  const Error* api = e.findAPI();
  return api == nullptr ? 0 : api->code();
}

// This is the candidate returned when neither the status signature nor a page keyword matched. Its
// label is not the catalogue label of the "other" row, even though the family is the same.
json::object unidentified(const std::string& address) {
  return json::object{{"address", address},
                      {"family", "other"},
                      {"label", "Router at default gateway"},
                      {"confidence", "unknown"},
                      {"evidence", "Default route or address supplied by you."},
                      {"automatic_bytes", false}};
}

// The family and label come from the caller. Confidence, evidence and automatic_bytes are the same
// for every page hint.
json::object pageHint(const std::string& address, std::string_view family, std::string_view label) {
  return json::object{{"address", address},
                      {"family", family},
                      {"label", label},
                      {"confidence", "page hint"},
                      {"evidence", kPageHintEvidence},
                      {"automatic_bytes", false}};
}

// The model is the model code after clean-up, and it is placed inside the evidence text. For
// example, model "GJ2bQ" gives "... Model code: GJ2bQ. Confirm ...".
json::object google(const std::string& address, const std::string& model) {
  return json::object{{"address", address},
                      {"family", "google"},
                      {"label", "Google / Nest Wifi"},
                      {"confidence", "status signature"},
                      {"evidence", "Local status matches Google Wifi. Model code: " + model +
                                       ". Confirm the exact model in Google Home."},
                      {"automatic_bytes", false}};
}

// An empty skip set, for tests that are not about skipping addresses.
const std::set<std::string> kNoSkip;

}  // namespace

// ---- The catalogue ----

TEST(RouterCatalog, HoldsTheFivePlatformsInDisplayOrder) {
  // The whole array is compared at once, so the row order and every text in every row are part of
  // the contract.
  const json::array expected{
      json::object{{"id", "google"},
                   {"label", "Google / Nest Wifi"},
                   {"data", "Use Google Home for device usage"},
                   {"connector", "No supported automatic byte connector in this release"},
                   {"guide", "/guide/routers#google"}},
      json::object{{"id", "openwrt"},
                   {"label", "OpenWrt"},
                   {"data", "Per-device bytes with nlbwmon"},
                   {"connector", "nlbwmon JSON importer included; collector setup required"},
                   {"guide", "/guide/routers#openwrt"}},
      json::object{{"id", "unifi"},
                   {"label", "UniFi Gateway"},
                   {"data", "Client and traffic statistics"},
                   {"connector", "Normalized JSON import; native API adapter not included"},
                   {"guide", "/guide/routers#unifi"}},
      json::object{{"id", "opnsense"},
                   {"label", "OPNsense / pfSense"},
                   {"data", "Flow data from a configured collector"},
                   {"connector", "Normalized JSON import; native flow adapter not included"},
                   {"guide", "/guide/routers#opnsense"}},
      json::object{{"id", "other"},
                   {"label", "Other router"},
                   {"data", "Depends on the model"},
                   {"connector", "Normalized JSON import; check vendor export support"},
                   {"guide", "/guide/routers#other"}},
  };
  EXPECT_EQ(routerCatalog(), expected);
  // The members come out in key order (connector, data, guide, id, label) instead of the order
  // they were built in, while the catalogue rows keep their order.
  EXPECT_EQ(writeJSON(routerCatalog().at(4)),
            R"({"connector":"Normalized JSON import; check vendor export support",)"
            R"("data":"Depends on the model","guide":"/guide/routers#other","id":"other",)"
            R"("label":"Other router"})")
      << "the writer sorts the members inside a row, not the rows";
}

// Each guide link must be "/guide/routers#" followed by the row id, for example
// "/guide/routers#other".
TEST(RouterCatalog, GuideAnchorOfEveryRowIsItsId) {
  for (const json::value& row : routerCatalog()) {
    std::string guide = text(row, "guide");
    ASSERT_NE(guide.find('#'), std::string::npos) << guide;
    EXPECT_EQ(guide.substr(guide.find('#') + 1), text(row, "id"));
    EXPECT_EQ(guide.substr(0, guide.find('#')), "/guide/routers");
  }
}

// Changing or shortening one returned array must not affect the next call, so routerCatalog must
// not hand out shared state.
TEST(RouterCatalog, EveryCallBuildsFreshRows) {
  json::array first = routerCatalog();
  first.at(0).as_object()["label"] = "changed";
  first.erase(first.begin() + 1);
  json::array second = routerCatalog();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(text(second.at(0), "label"), "Google / Nest Wifi");
  EXPECT_EQ(text(second.at(1), "id"), "openwrt");
}

TEST(RouterCatalog, LabelsOfIdentifiedFamiliesMatchTheirRows) {
  std::map<std::string, std::string> labels;
  for (const json::value& row : routerCatalog()) labels[text(row, "id")] = text(row, "label");

  ScriptedRouter googleRouter;
  // The smallest status body that matches the signature: a system object with string modelId and
  // softwareVersion, plus a wan member.
  googleRouter.answer("/api/v1/status",
                      answerWith(R"({"system":{"modelId":"A","softwareVersion":"1"},"wan":{}})"));
  json::object found = identifyRouter(Context::background(), "10.0.0.1", googleRouter.reader());
  EXPECT_EQ(found.at("label"), json::value(labels["google"]));

  // A page body that is just the family id is enough to give a hint, so keyword matching here does
  // not depend on the page's markup.
  for (const char* page : {"openwrt", "unifi", "opnsense"}) {
    ScriptedRouter router;
    router.answer("/", answerWith(page));
    json::object hinted = identifyRouter(Context::background(), "10.0.0.1", router.reader());
    EXPECT_EQ(hinted.at("family"), json::value(page));
    EXPECT_EQ(hinted.at("label"), json::value(labels[page])) << page;
  }
  // The fallback candidate does not reuse the catalogue's "other" label, as the comment on
  // unidentified also notes.
  EXPECT_NE(unidentified("10.0.0.1").at("label"), json::value(labels["other"]));
}

// ---- The router address rule ----

TEST(RouterAddressRule, AcceptsOnlyStrictPrivateIPv4Literals) {
  struct Case {
    const char* typed;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"192.168.1.1", nullptr},
      {"172.31.255.255", nullptr},
      {"10.0.0.0", nullptr},
      {"10.255.255.255", nullptr},
      {"172.16.0.0", nullptr},
      {"192.168.255.255", nullptr},
      {"", kNotAnAddress},
      {" 192.168.1.1", kNotAnAddress},
      {"192.168.1.1 ", kNotAnAddress},
      {"192.168.1.1:80", kNotAnAddress},
      {"http://192.168.1.1", kNotAnAddress},
      {"http://192.168.1.1/", kNotAnAddress},
      {"192.168.1.1/24", kNotAnAddress},
      {"192.168.001.1", kNotAnAddress},
      {"192.168.1", kNotAnAddress},
      {"192.168.1.256", kNotAnAddress},
      {"[192.168.1.1]", kNotAnAddress},
      {"fe80::1", kNotAnAddress},
      {"fd00::1", kNotAnAddress},
      {"::ffff:192.168.1.1", kNotAnAddress},
      {"router.lan", kNotAnAddress},
      {"8.8.8.8", kNotPrivate},
      {"127.0.0.1", kNotPrivate},
      {"169.254.1.1", kNotPrivate},
      {"100.64.0.1", kNotPrivate},
      {"172.32.0.1", kNotPrivate},
      {"172.15.255.255", kNotPrivate},
      {"192.169.0.1", kNotPrivate},
      {"11.0.0.1", kNotPrivate},
      {"0.0.0.0", kNotPrivate},
      {"224.0.0.1", kNotPrivate},
      {"255.255.255.255", kNotPrivate},
  };
  // An accepted address comes back exactly as typed. Every refusal carries API status 400 along
  // with its text.
  for (const auto& c : cases) {
    auto result = privateRouterIPv4(c.typed);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(result) << c.typed << ": " << result.error().text();
      EXPECT_EQ(*result, c.typed);
    } else {
      ASSERT_FALSE(result) << "accepted " << c.typed;
      EXPECT_EQ(result.error().text(), c.refusal) << c.typed;
      EXPECT_EQ(apiStatus(result.error()), 400) << c.typed;
    }
  }
}

// ---- Discovery ----

TEST(RouterDiscovery, DemoModeAnswersWithTheMadeUpRouterWithoutLooking) {
  // In demo mode the typed text is ignored, even when it is invalid or public. The skip set holds
  // the demo address itself and still does not refuse it. Neither the lister nor the reader is
  // called.
  for (const char* typed : {"", "not an address at all", "8.8.8.8"}) {
    auto result = discoverRouterWith(Context::background(), typed, true, {"192.0.2.1"},
                                     listerNeverCalled(), readerNeverCalled());
    ASSERT_TRUE(result) << result.error().text();
    const json::object expected{
        {"demo", true},
        {"candidates",
         json::array{json::object{{"address", "192.0.2.1"},
                                  {"family", "google"},
                                  {"label", "Google / Nest Wifi"},
                                  {"confidence", "synthetic example"},
                                  {"evidence", "Demo router. No network request was made."},
                                  {"automatic_bytes", false}}}},
        {"catalog", routerCatalog()},
        {"message", "Demo discovery. No network is scanned."},
    };
    EXPECT_EQ(*result, expected) << typed;
  }
}

TEST(RouterDiscovery, RefusesABadTypedAddressBeforeAnythingElse) {
  struct Case {
    const char* typed;
    const char* refusal;
  };
  const Case cases[] = {
      {" 192.168.1.1", kNotAnAddress},
      {"192.168.1.1:80", kNotAnAddress},
      {"http://192.168.1.1", kNotAnAddress},
      {"192.168.001.1", kNotAnAddress},
      {"fe80::1", kNotAnAddress},
      {"::ffff:192.168.1.1", kNotAnAddress},
      {"8.8.8.8", kNotPrivate},
      {"127.0.0.1", kNotPrivate},
      {"169.254.1.1", kNotPrivate},
      {"100.64.0.1", kNotPrivate},
      {"172.32.0.1", kNotPrivate},
  };
  for (const auto& c : cases) {
    // readerNeverCalled and listerNeverCalled prove that the address rule runs before any gateway
    // lookup or network read.
    auto result = discoverRouterWith(Context::background(), c.typed, false, kNoSkip,
                                     listerNeverCalled(), readerNeverCalled());
    ASSERT_FALSE(result) << c.typed;
    EXPECT_EQ(result.error().text(), c.refusal) << c.typed;
    EXPECT_EQ(apiStatus(result.error()), 400) << c.typed;
  }
}

TEST(RouterDiscovery, ChecksATypedAddressWithoutTheLister) {
  for (const char* typed : {"172.31.255.255", "10.0.0.0"}) {
    ScriptedRouter router;
    // A valid typed address is read twice, first the status path and then the front page. With no
    // canned answers both reads fail, which gives the fallback candidate and the message for a
    // typed address.
    auto result = discoverRouterWith(Context::background(), typed, false, kNoSkip,
                                     listerNeverCalled(), router.reader());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->at("demo"), json::value(false));
    EXPECT_EQ(result->at("candidates"), json::value(json::array{unidentified(typed)}));
    EXPECT_EQ(result->at("catalog"), json::value(routerCatalog()));
    EXPECT_EQ(result->at("message"), json::value(kCheckedTyped));
    EXPECT_EQ(router.reads(), (std::vector<std::string>{std::string(typed) + "/api/v1/status",
                                                        std::string(typed) + "/"}));
  }
}

TEST(RouterDiscovery, RefusesAnAddressInTheSkipSet) {
  const std::set<std::string> skip{"192.168.1.1"};
  // The skip set is checked after the address rule and gives the same 400 refusal whether the
  // address was typed or listed.
  auto typed = discoverRouterWith(Context::background(), "192.168.1.1", false, skip,
                                  listerNeverCalled(), readerNeverCalled());
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), kSkipped);
  EXPECT_EQ(apiStatus(typed.error()), 400);

  auto listed = discoverRouterWith(Context::background(), "", false, skip, listing({"192.168.1.1"}),
                                   readerNeverCalled());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), kSkipped);
  EXPECT_EQ(apiStatus(listed.error()), 400);
}

TEST(RouterDiscovery, RouterAddressVariableInTheSkipSetIsRefused) {
  RouterAddressVariable configured("10.1.1.1");
  // The real routerGateways lister is used here. It returns the configured variable, and that
  // address still goes through the skip set.
  auto result = discoverRouterWith(Context::background(), "", false, {"10.1.1.1"}, routerGateways,
                                   readerNeverCalled());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kSkipped);
  EXPECT_EQ(apiStatus(result.error()), 400);
}

TEST(RouterDiscovery, BadRouterAddressVariableGivesTheRuleError) {
  // The configured variable is held to the same rule as a typed address: the leading blank and the
  // port are refused as not an address, and the public address as not private.
  for (auto [value, refusal] :
       {std::pair{" 10.1.1.1", kNotAnAddress}, std::pair{"10.1.1.1:80", kNotAnAddress},
        std::pair{"8.8.8.8", kNotPrivate}}) {
    RouterAddressVariable configured(value);
    auto result = discoverRouterWith(Context::background(), "", false, kNoSkip, routerGateways,
                                     readerNeverCalled());
    ASSERT_FALSE(result) << value;
    EXPECT_EQ(result.error().text(), refusal) << value;
    EXPECT_EQ(apiStatus(result.error()), 400) << value;
  }
}

TEST(RouterDiscovery, RouterAddressVariableCountsAsTheGateway) {
  RouterAddressVariable configured("10.1.1.1");
  ScriptedRouter router;
  // The status path has no answer and fails, so the page keyword gives the hint. The variable
  // counts as a gateway, so the message is the gateway one, not the typed one.
  router.answer("/", answerWith("<title>OpenWrt</title>"));
  auto result = discoverRouterWith(Context::background(), "", false, kNoSkip, routerGateways,
                                   router.reader());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("message"), json::value(kCheckedGateway));
  EXPECT_EQ(result->at("candidates"),
            json::value(json::array{pageHint("10.1.1.1", "openwrt", "OpenWrt")}));
}

TEST(RouterDiscovery, RouterAddressVariableIsReadOnEveryCall) {
  {
    RouterAddressVariable configured("10.1.1.1");
    EXPECT_EQ(routerGateways(Context::background()), (std::vector<std::string>{"10.1.1.1"}));
  }
  RouterAddressVariable configured("192.168.7.1");
  EXPECT_EQ(routerGateways(Context::background()), (std::vector<std::string>{"192.168.7.1"}));
}

// Finding no gateway is a success with an empty list, not an error, and the list is written as []
// rather than null.
TEST(RouterDiscovery, NoGatewayGivesTheEmptyAnswer) {
  auto result = discoverRouterWith(Context::background(), "", false, kNoSkip, listing({}),
                                   readerNeverCalled());
  ASSERT_TRUE(result) << result.error().text();
  const json::object expected{{"demo", false},
                              {"candidates", json::array{}},
                              {"catalog", routerCatalog()},
                              {"message", kNoGateway}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(writeJSON(result->at("candidates")), "[]") << "an empty list, never null";
  EXPECT_EQ(result->at("catalog").as_array().size(), 5u);
}

TEST(RouterDiscovery, ListerErrorIsReturnedUnchanged) {
  // The lister's own error comes back with its text and status unchanged, not replaced by a
  // discovery error.
  RouterGatewayLister failing = [](const ContextPtr&) -> Result<std::vector<std::string>> {
    return fail(APIError(400, "a lister's own refusal"));
  };
  auto result =
      discoverRouterWith(Context::background(), "", false, kNoSkip, failing, readerNeverCalled());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "a lister's own refusal");
  EXPECT_EQ(apiStatus(result.error()), 400);
}

TEST(RouterDiscovery, UsesOnlyTheFirstListedAddressAndChecksItAgain) {
  ScriptedRouter router;
  auto result = discoverRouterWith(Context::background(), "", false, kNoSkip,
                                   listing({"192.168.1.1", "10.0.0.1"}), router.reader());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("candidates"), json::value(json::array{unidentified("192.168.1.1")}));
  EXPECT_EQ(result->at("message"), json::value(kCheckedGateway));
  EXPECT_EQ(router.reads(),
            (std::vector<std::string>{"192.168.1.1/api/v1/status", "192.168.1.1/"}));

  // The first listed address goes through the address rule again. A public first entry fails the
  // whole discovery instead of falling through to the private second entry.
  auto refused = discoverRouterWith(Context::background(), "", false, kNoSkip,
                                    listing({"8.8.8.8", "10.0.0.1"}), readerNeverCalled());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNotPrivate);
}

TEST(RouterDiscovery, WorksInsideAnEightSecondBudgetReleasedAtTheEnd) {
  ContextPtr listerContext;
  ContextPtr readerContext;
  // Both the lister and the reader get the same derived context. It is not the caller's context,
  // it has a deadline no more than 8s ahead, and it is done once discovery returns. The caller's
  // context stays live, so ending the budget does not cancel the caller.
  RouterGatewayLister lister = [&](const ContextPtr& ctx) -> Result<std::vector<std::string>> {
    listerContext = ctx;
    return std::vector<std::string>{"192.168.1.1"};
  };
  ScriptedRouter router;
  router.onRead = [&](const ContextPtr& ctx) { readerContext = ctx; };
  auto caller = Context::withCancel(Context::background());
  auto before = Clock::now();
  auto result = discoverRouterWith(caller, "", false, kNoSkip, lister, router.reader());
  ASSERT_TRUE(result);
  ASSERT_TRUE(listerContext && readerContext);
  EXPECT_EQ(listerContext, readerContext);
  EXPECT_NE(listerContext, caller);
  EXPECT_GT(listerContext->deadline(), before);
  EXPECT_LE(listerContext->deadline(), Clock::now() + 8s);
  EXPECT_TRUE(listerContext->done()) << "the budget is released when discovery returns";
  EXPECT_FALSE(caller->done());
}

TEST(RouterDiscovery, CancelledCallerGetsNoSecondRequest) {
  // With a caller that is already cancelled, the first read is still attempted and recorded, but
  // the page read is skipped. The result is still a success with the fallback candidate.
  auto caller = Context::withCancel(Context::background());
  caller->cancel();
  ScriptedRouter router;
  auto result = discoverRouterWith(caller, "192.168.1.1", false, kNoSkip, listerNeverCalled(),
                                   router.reader());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("candidates"), json::value(json::array{unidentified("192.168.1.1")}));
  EXPECT_EQ(router.reads(), (std::vector<std::string>{"192.168.1.1/api/v1/status"}));
}

// ---- Identification ----

TEST(RouterIdentification, RecognisesTheGoogleStatusSignature) {
  struct Case {
    const char* name;
    std::string status;
    std::string model;
  };
  // The signature needs a system object with string modelId and string softwareVersion, plus at
  // least one of setupState, wan or network with any value, even null or 0. The model code is
  // cleaned and then cut to 50 characters. For example, "GJ2<b>Q" loses "<", "/" and ">" and gives
  // "GJ2bQ", and 30 "<" followed by 55 "C" gives 50 "C".
  const Case cases[] = {
      {"a model code with an HTML tag loses the tag's brackets and slash",
       R"({"system":{"modelId":"GJ2<b>Q","softwareVersion":"14150.376.32"},"wan":null})", "GJ2bQ"},
      {"setupState alone is enough beside system",
       R"({"setupState":"GWIFI_OOBE_COMPLETE","system":{"modelId":"ACjYe","softwareVersion":"1"}})",
       "ACjYe"},
      {"network alone is enough beside system",
       R"({"network":0,"system":{"modelId":"ACjYe","softwareVersion":"1"}})", "ACjYe"},
      {"empty texts count", R"({"wan":{},"system":{"modelId":"","softwareVersion":""}})", ""},
      {"blank, dot, underscore and hyphen are kept",
       R"({"wan":{},"system":{"modelId":"Nest Wifi_2.0-pro","softwareVersion":"x"}})",
       "Nest Wifi_2.0-pro"},
      {"characters outside ASCII are removed",
       R"({"wan":{},"system":{"modelId":"G\u00e92\u2028Q\"'","softwareVersion":"x"}})", "G2Q"},
      {"bytes that are not UTF-8 are removed",
       "{\"wan\":{},\"system\":{\"modelId\":\"GJ\xff\xfe"
       "2\xc3Q\xed\xa0\x80\",\"softwareVersion\":\"x\"}}",
       "GJ2Q"},
      {"a model code of 60 allowed characters is cut to its first 50",
       R"({"wan":{},"system":{"modelId":")" + std::string(50, 'A') + std::string(10, 'B') +
           R"(","softwareVersion":"x"}})",
       std::string(50, 'A')},
      {"the cut comes after the clean-up",
       R"({"wan":{},"system":{"modelId":")" + std::string(30, '<') + std::string(55, 'C') +
           R"(","softwareVersion":"x"}})",
       std::string(50, 'C')},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.answer("/api/v1/status", answerWith(c.status));
    // The front page holds a keyword, but the recorded reads show it is never fetched: a matching
    // status signature ends identification after one read.
    router.answer("/", answerWith("openwrt"));
    json::object found = identifyRouter(Context::background(), "192.168.86.1", router.reader());
    EXPECT_EQ(found, google("192.168.86.1", c.model)) << c.name;
    EXPECT_EQ(router.reads(), (std::vector<std::string>{"192.168.86.1/api/v1/status"})) << c.name;
  }
}

TEST(RouterIdentification, AnythingShortOfTheSignatureFallsBackToThePage) {
  const struct {
    const char* name;
    const char* status;
  } cases[] = {
      {"without setupState, wan and network",
       R"({"system":{"modelId":"GJ2<b>Q","softwareVersion":"1"},"software":{}})"},
      {"softwareVersion a number",
       R"({"system":{"modelId":"GJ2CQ","softwareVersion":1},"wan":null})"},
      {"modelId a number", R"({"system":{"modelId":7,"softwareVersion":"1"},"wan":null})"},
      {"modelId missing", R"({"system":{"softwareVersion":"1"},"wan":null})"},
      {"system not an object", R"({"system":"GJ2CQ","wan":null})"},
      {"system null", R"({"system":null,"wan":null})"},
      {"member names of another case",
       R"({"System":{"modelId":"GJ2CQ","softwareVersion":"1"},"wan":null})"},
      {"nested member names of another case",
       R"({"system":{"modelID":"GJ2CQ","softwareVersion":"1"},"WAN":null})"},
      {"a list, not an object", R"([{"system":{"modelId":"A","softwareVersion":"1"},"wan":1}])"},
      {"two values", R"({"system":{"modelId":"A","softwareVersion":"1"},"wan":1}{})"},
      {"not JSON", "<html>Not Found</html>"},
      {"an empty body", ""},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.answer("/api/v1/status", answerWith(c.status));
    router.answer("/", answerWith("<title>OPNsense</title>"));
    json::object found = identifyRouter(Context::background(), "10.0.0.1", router.reader());
    EXPECT_EQ(found, pageHint("10.0.0.1", "opnsense", "OPNsense / pfSense")) << c.name;
    EXPECT_EQ(router.reads(), (std::vector<std::string>{"10.0.0.1/api/v1/status", "10.0.0.1/"}))
        << c.name;
  }
}

TEST(RouterIdentification, ReadsThePageHint) {
  struct Case {
    const char* name;
    HTTPResponse page;
    std::optional<std::pair<const char*, const char*>> hint;  // family, label
  };
  // The Location header name is matched without case, and only its first value is used. The body
  // and the Location value are joined with a blank, so a keyword split across them does not match.
  // The two cases with two keywords show that keywords are tried in catalogue order, so the family
  // listed earlier wins.
  const Case cases[] = {
      {"a redirect to LuCI with an empty body", answerWith("", {{"Location", "/cgi-bin/luci"}}),
       std::pair{"openwrt", "OpenWrt"}},
      {"the Location header is matched without regard to its name's case",
       answerWith("", {{"location", "http://10.0.0.1/cgi-bin/luci/"}}),
       std::pair{"openwrt", "OpenWrt"}},
      {"only the first Location value counts",
       answerWith("", {{"Location", "/login"}, {"Location", "/cgi-bin/luci"}}), std::nullopt},
      {"a page naming pfSense and OpenWrt is OpenWrt by rule order",
       answerWith("<h1>pfSense</h1> migrated from OpenWrt"), std::pair{"openwrt", "OpenWrt"}},
      {"Ubiquiti in capitals only", answerWith("<footer>UBIQUITI INC.</footer>"),
       std::pair{"unifi", "UniFi Gateway"}},
      {"UniFi", answerWith("<title>UniFi OS</title>"), std::pair{"unifi", "UniFi Gateway"}},
      {"UniFi before OPNsense", answerWith("opnsense unifi"), std::pair{"unifi", "UniFi Gateway"}},
      {"pfSense", answerWith("<title>pfSense - Login</title>"),
       std::pair{"opnsense", "OPNsense / pfSense"}},
      {"OPNsense", answerWith("<title>OPNsense</title>"),
       std::pair{"opnsense", "OPNsense / pfSense"}},
      {"a keyword in the Location header beside a plain body",
       answerWith("Moved", {{"Location", "https://unifi.ui.com/"}}),
       std::pair{"unifi", "UniFi Gateway"}},
      {"a page without keywords", answerWith("<title>Router login</title>"), std::nullopt},
      {"a keyword split by the blank between body and Location",
       answerWith("open", {{"Location", "wrt"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRouter router;
    router.answer("/", c.page);
    json::object found = identifyRouter(Context::background(), "192.168.1.1", router.reader());
    if (c.hint) {
      EXPECT_EQ(found, pageHint("192.168.1.1", c.hint->first, c.hint->second)) << c.name;
    } else {
      EXPECT_EQ(found, unidentified("192.168.1.1")) << c.name;
    }
  }
}

TEST(RouterIdentification, FailedReadsLeaveTheRouterUnidentified) {
  // With no canned answers both reads fail and both are recorded, and the result is the fallback
  // candidate rather than an error.
  ScriptedRouter router;
  json::object found = identifyRouter(Context::background(), "192.168.1.1", router.reader());
  EXPECT_EQ(found, unidentified("192.168.1.1"));
  EXPECT_EQ(router.reads(),
            (std::vector<std::string>{"192.168.1.1/api/v1/status", "192.168.1.1/"}));
}

TEST(RouterIdentification, BudgetEndedDuringTheFirstReadMeansNoSecond) {
  auto budget = Context::withCancel(Context::background());
  ScriptedRouter router;
  router.answer("/", answerWith("openwrt"));
  // The budget is cancelled during the status read, so the front page is never read, even though
  // its answer would have given a hint.
  router.onRead = [&](const ContextPtr&) { budget->cancel(); };
  json::object found = identifyRouter(budget, "192.168.1.1", router.reader());
  EXPECT_EQ(found, unidentified("192.168.1.1"));
  EXPECT_EQ(router.reads(), (std::vector<std::string>{"192.168.1.1/api/v1/status"}));
}

// ---- The live reader and lister, inside a network namespace of the test's own ----

namespace {

// The child run is started with this variable set, so insideOwnNetworkNamespace can tell the two
// copies apart.
constexpr const char* kInsideVariable = "OMBREL_ROUTER_TEST_NAMESPACE";
// This is the router's side of the /30 link that buildHomeNetwork creates.
constexpr const char* kRouterIP = "10.203.0.1";

// Runs the current test again in a new network namespace (unshare -n) where
// nothing but the test's own addresses exists, and checks that it passed.
// Returns true in the copy inside, false in the caller outside.
bool insideOwnNetworkNamespace() {
  // In the child copy the test body runs directly, since it is already inside the new namespace.
  if (std::getenv(kInsideVariable) != nullptr) return true;
  char self[PATH_MAX];
  // readlink does not add a terminating NUL, so one byte is kept free and the terminator is
  // written by hand.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return false;
  }
  self[n] = '\0';
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  // The filter selects only the current test, so the child runs just this body and any environment
  // changes it makes stay in that child process.
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The child's result reaches the parent only through the exit status of the command. A failure
  // inside the child therefore shows up as this one EXPECT in the parent.
  Status run = runWithStreams(
      Context::background(), ProcessCommand{"unshare",
                                            {"-n", "--", "env", std::string(kInsideVariable) + "=1",
                                             self, filter, "--gtest_brief=1"}});
  EXPECT_TRUE(run) << test->name() << " in its own network namespace: " << run.error().text();
  // Returning false makes the parent's body return at once, without touching the machine's real
  // network.
  return false;
}

void ip(std::vector<std::string> args) {
  Status run = runWithStreams(Context::background(), ProcessCommand{"ip", args});
  // A fatal assertion in a void helper returns only from the helper, so the calling test goes on
  // past a failed ip step.
  ASSERT_TRUE(run) << "ip " << args.front() << ": " << run.error().text();
}

// A veth pair inside the namespace: the machine's side 10.203.0.2/30 with the
// default route through the router's side 10.203.0.1/30.
void buildHomeNetwork() {
  // A /30 holds exactly two host addresses, .1 and .2. The default route through .1 is what lets
  // the real lister report kRouterIP as the gateway.
  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "home0", "type", "veth", "peer", "name", "router0"});
  ip({"addr", "add", "10.203.0.2/30", "dev", "home0"});
  ip({"addr", "add", "10.203.0.1/30", "dev", "router0"});
  ip({"link", "set", "home0", "up"});
  ip({"link", "set", "router0", "up"});
  ip({"route", "add", "default", "via", kRouterIP, "dev", "home0"});
}

// On failure this records a non-fatal error and returns null, so each caller follows it with
// ASSERT_TRUE.
std::unique_ptr<FakeRouter> startRouter(FakeRouterAnswers answers) {
  auto router = FakeRouter::start(kRouterIP, 80, std::move(answers));
  EXPECT_TRUE(router) << router.error().text();
  return router ? std::move(*router) : nullptr;
}

}  // namespace

TEST(LiveRouterReader, SendsThePlainGetWithItsTwoHeaders) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  auto router = startRouter(fakeGoogleWifiAnswers());
  ASSERT_TRUE(router);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // ignored: no proxy, whatever the environment
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);

  auto answer = readRouterStatus(Context::background(), kRouterIP, "/api/v1/status");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, fakeGoogleWifiAnswers().at("/api/v1/status").body);
  EXPECT_EQ(answer->header("Content-Type"), "application/json");

  auto seen = router->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/status");
  EXPECT_EQ(seen[0].header("User-Agent"), "Ombrel-router-check/1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json, text/html");
  // The Host header is the bare IP with no port, and the request goes to port 80.
  EXPECT_EQ(seen[0].header("Host"), kRouterIP);
}

TEST(LiveRouterReader, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  auto router = startRouter(fakeOpenWrtAnswers());
  ASSERT_TRUE(router);

  // A 302 and a 404 both come back as answers. Only two requests reach the router, which shows the
  // redirect was not followed.
  auto redirect = readRouterStatus(Context::background(), kRouterIP, "/");
  ASSERT_TRUE(redirect) << redirect.error().text();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("Location"), "/cgi-bin/luci");
  EXPECT_EQ(redirect->body, "");

  auto missing = readRouterStatus(Context::background(), kRouterIP, "/api/v1/status");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("404 Not Found"), std::string::npos);

  auto seen = router->requests();
  ASSERT_EQ(seen.size(), 2u) << "the redirect was not followed";
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(seen[1].target, "/api/v1/status");
}

TEST(LiveRouterReader, RefusesABodyOverTheCap) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  // The cap is 65536 bytes. The first body is exactly at the cap and is accepted. The second is 7
  // + 65530 = 65537 bytes and is refused.
  auto router = startRouter({
      {"/full", {200, {}, std::string(65536, 'a')}},
      {"/over", {200, {}, "openwrt" + std::string(65530, 'a')}},
  });
  ASSERT_TRUE(router);

  auto full = readRouterStatus(Context::background(), kRouterIP, "/full");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->body.size(), 65536u);

  auto over = readRouterStatus(Context::background(), kRouterIP, "/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "router response is too large");

  router->setAnswer("/", {200, {}, "openwrt" + std::string(65530, 'a')});
  // With the real reader, a front page over the cap counts as a failed read, even though it starts
  // with a keyword, so no hint is given.
  json::object found = identifyRouter(Context::background(), kRouterIP, readRouterStatus);
  EXPECT_EQ(found, unidentified(kRouterIP)) << "an oversized page counts as a failed read";
}

TEST(LiveRouterReader, RefusesAddressesOutsideTheRule) {
  // This runs outside any namespace because the address rule is applied inside the reader itself.
  // A loopback address, a host name and an address with a port each give a 400 refusal.
  for (const char* address : {"127.0.0.1", "localhost", "10.0.0.1:80"}) {
    auto answer = readRouterStatus(Context::background(), address, "/");
    ASSERT_FALSE(answer) << address;
    EXPECT_EQ(apiStatus(answer.error()), 400) << address;
  }
}

TEST(LiveRouterDiscovery, IdentifiesTheRouterAtTheDefaultGateway) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  RouterAddressVariable none(nullptr);
  // With the variable unset, the lister reports the default route's gateway. DiscoverRouter then
  // uses the real lister and reader, and the model code comes back cleaned.
  EXPECT_EQ(routerGateways(Context::background()), (std::vector<std::string>{kRouterIP}));

  auto router = startRouter(fakeGoogleWifiAnswers("GJ2<b>Q"));
  ASSERT_TRUE(router);
  auto result = DiscoverRouter(Context::background(), "", false, kNoSkip);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("candidates"), json::value(json::array{google(kRouterIP, "GJ2bQ")}));
  EXPECT_EQ(result->at("message"), json::value(kCheckedGateway));
}

TEST(LiveRouterDiscovery, FindsNothingWithoutADefaultRoute) {
  if (!insideOwnNetworkNamespace()) return;
  // Only loopback is brought up, so there is no default route. The lister returns an empty list,
  // and discovery gives the empty answer.
  ip({"link", "set", "lo", "up"});
  RouterAddressVariable none(nullptr);
  EXPECT_EQ(routerGateways(Context::background()), std::vector<std::string>{});
  auto result = DiscoverRouter(Context::background(), "", false, kNoSkip);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("candidates"), json::value(json::array{}));
  EXPECT_EQ(result->at("message"), json::value(kNoGateway));
}

TEST(LiveRouterDiscovery, PageHintFromARedirectingRouter) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  auto router = startRouter(fakeOpenWrtAnswers());
  ASSERT_TRUE(router);
  // The address is typed, so the message is the typed one. The hint comes from the fake router's
  // redirect Location.
  auto result = DiscoverRouter(Context::background(), kRouterIP, false, kNoSkip);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("candidates"),
            json::value(json::array{pageHint(kRouterIP, "openwrt", "OpenWrt")}));
  EXPECT_EQ(result->at("message"), json::value(kCheckedTyped));
}

TEST(LiveRouterDiscovery, SilentRouterEndsUnidentifiedWithinTheBudget) {
  if (!insideOwnNetworkNamespace()) return;
  buildHomeNetwork();
  auto router = startRouter(fakeOpenWrtAnswers());
  ASSERT_TRUE(router);
  router->setSilent(true);
  // The caller allows 20s, which is more than discovery's own budget. The caller still being live
  // afterwards shows discovery stopped on its own budget. Two recorded requests show the first
  // read timed out early enough for the second to be sent.
  auto caller = Context::withTimeout(Context::background(), 20s);
  auto result = DiscoverRouter(caller, kRouterIP, false, kNoSkip);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("candidates"), json::value(json::array{unidentified(kRouterIP)}));
  EXPECT_FALSE(caller->done()) << "discovery ended within its own budget";
  EXPECT_EQ(router->requests().size(), 2u) << "both requests were sent and timed out";
}
