/*
 * Checks parseOptions, which turns command-line arguments and TARVOLIN_ environment variables into
 * an options value or an error, writing usage text and parser messages to the stream it is given.
 * Each test goes through the fixture's parse, which empties that stream first, so out_ holds only
 * the latest call's output. Variables supply defaults, and options on the command line replace
 * them. A help request comes back as an error of kHelpRequestedKind. The tests also pin the order
 * of failures: a malformed variable fails even beside its option or --help, parser errors come
 * before the post-parsing checks, and those checks run in a fixed order.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/flags.h"
#include "server/version.h"
#include "unit/base/scoped_env.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// The first lines of every usage listing; appVersion is spliced in, so the expected text follows
// whatever version is built.
const std::string kHeader = "Ombrel " + std::string(appVersion) +
                            " \u2014 a Pi-hole dashboard.\n"
                            "\n"
                            "Open the app to start, or use:\n"
                            "  ombrel --demo\n"
                            "  ombrel --open=false\n"
                            "\n";

// The usage text with the listing's changeable defaults filled in.
std::string usageText(const std::string& demoDefault, const std::string& hostsDefault,
                      const std::string& pollDefault) {
  // The three arguments are appended verbatim. Passing "" for demo or hosts means the listing
  // shows no default there, as for a false demo flag or an empty hosts path. Poll always sits
  // inside "(default ...)", so it needs a duration such as "17s" or "1m0s".
  return kHeader +
         "  -bind string\n"
         "    \tListen address (keep loopback for local use) (default \"127.0.0.1\")\n"
         "  -config-dir string\n"
         "    \tFolder for settings (defaults to your user app-data folder)\n"
         "  -demo\n"
         "    \tUse synthetic data; do not contact Pi-holes or routers" +
         demoDefault +
         "\n"
         "  -hosts string\n"
         "    \tOptional existing hosts.json path" +
         hostsDefault +
         "\n"
         "  -open\n"
         "    \tOpen your browser when the app starts (default true)\n"
         "  -poll duration\n"
         "    \tPi-hole refresh interval (default " +
         pollDefault +
         ")\n"
         "  -port int\n"
         "    \tListen port (0 chooses a free port) (default 9999)\n"
         "  -traffic-file string\n"
         "    \tOptional traffic snapshot path\n"
         "  -version\n"
         "    \tShow the app version\n";
}

// Fixture shared by every parseOptions test; it captures the output stream and lets tests change
// the TARVOLIN_ variables through env_.
class ParseOptionsTest : public ::testing::Test {
 protected:
  // Resetting out_ before each call means a test that parses several times only ever sees the
  // output of its last parse.
  Result<options> parse(std::vector<std::string> args) {
    out_.str("");
    return parseOptions(args, out_);
  }

  // Expects `args` to fail with `message`.
  void expectError(std::vector<std::string> args, const std::string& message) {
    // ASSERT_FALSE returns from this helper only, so a test that calls it in a loop keeps running
    // after one failure. The last check makes sure an ordinary error is not taken for a help
    // request.
    auto got = parse(args);
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error().text(), message);
    EXPECT_FALSE(got.error().is(kHelpRequestedKind));
  }

  // The variables these tests set or unset; tests change them only through env_.
  ScopedEnv env_{"TARVOLIN_PORT", "TARVOLIN_POLL_S", "TARVOLIN_DEMO",
                 "TARVOLIN_BIND", "TARVOLIN_HOSTS",  "TARVOLIN_TRAFFIC_FILE"};
  // Stream handed to parseOptions; it receives the usage listing and parser messages.
  std::ostringstream out_;
};

// With no arguments and the variables untouched, every field takes its built-in default and
// nothing is written to out_.
TEST_F(ParseOptionsTest, BuiltInDefaultsWithoutEnvironment) {
  auto got = parse({});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->demo);
  EXPECT_TRUE(got->open);
  EXPECT_FALSE(got->showVersion);
  EXPECT_EQ(got->bind, "127.0.0.1");
  EXPECT_EQ(got->configDir, "");
  EXPECT_EQ(got->hosts, "");
  EXPECT_EQ(got->traffic, "");
  EXPECT_EQ(got->port, 9999);
  EXPECT_EQ(got->poll, 17s);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ParseOptionsTest, CommandLineSetsEveryField) {
  auto got = parse({"--demo", "--open=false", "--version", "--bind", "0.0.0.0", "--port=8080",
                    "--config-dir", "cfg", "--hosts=h.json", "--traffic-file", "t.json", "--poll",
                    "1m30s"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->demo);
  EXPECT_FALSE(got->open);
  EXPECT_TRUE(got->showVersion);
  EXPECT_EQ(got->bind, "0.0.0.0");
  EXPECT_EQ(got->configDir, "cfg");
  EXPECT_EQ(got->hosts, "h.json");
  EXPECT_EQ(got->traffic, "t.json");
  EXPECT_EQ(got->port, 8080);
  EXPECT_EQ(got->poll, 90s);
}

// --help yields an error rather than a value, and the listing goes to out_. With no variables, the
// demo and hosts lines show no default and poll shows 17s.
TEST_F(ParseOptionsTest, UsageTextWithoutEnvironment) {
  auto got = parse({"--help"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(kHelpRequestedKind));
  EXPECT_EQ(got.error().text(), "flag: help requested");
  EXPECT_EQ(out_.str(), usageText("", "", "17s"));
}

// Defaults taken from variables appear in the listing. TARVOLIN_DEMO=1 shows as default true, and
// the hosts path is quoted with its inner quotes escaped. TARVOLIN_POLL_S=60 seconds is printed as
// the duration 1m0s.
TEST_F(ParseOptionsTest, UsageTextShowsDefaultsTakenFromEnvironment) {
  env_.set("TARVOLIN_DEMO", "1");
  env_.set("TARVOLIN_HOSTS", "/srv/my \"hosts\".json");
  env_.set("TARVOLIN_POLL_S", "60");
  auto got = parse({"-h"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(kHelpRequestedKind));
  EXPECT_EQ(out_.str(),
            usageText(" (default true)", " (default \"/srv/my \\\"hosts\\\".json\")", "1m0s"));
}

// -h, -help and --help all request help; the header begins with the app name followed by
// appVersion.
TEST_F(ParseOptionsTest, UsageHeaderNamesTheVersion) {
  ASSERT_FALSE(parse({"-help"}).has_value());
  EXPECT_TRUE(out_.str().starts_with("Ombrel " + std::string(appVersion) + " \xE2\x80\x94 a"));
}

// A malformed TARVOLIN_PORT fails every parse, even when --port would replace it or --help or
// --version is asked for. The final --version call writes nothing to out_.
TEST_F(ParseOptionsTest, BadPortVariableFailsEvenWithPortOptionOrHelp) {
  env_.set("TARVOLIN_PORT", "word");
  expectError({}, "TARVOLIN_PORT must be a number");
  expectError({"--port", "8080"}, "TARVOLIN_PORT must be a number");
  expectError({"--help"}, "TARVOLIN_PORT must be a number");
  expectError({"--version"}, "TARVOLIN_PORT must be a number");
  EXPECT_EQ(out_.str(), "");
}

// The variable takes only plain decimal digits with at most one leading plus sign. Hexadecimal,
// underscores, blanks, fractions, doubled signs and values past 64 bits are all refused.
TEST_F(ParseOptionsTest, PortVariableIsReadInDecimalOnly) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0x10", "hexadecimal"}, {"1_000", "underscore"}, {" 80", "blank"},
      {"80.0", "fraction"},    {"+-80", "two signs"},   {"99999999999999999999", "beyond 64 bits"},
  };
  for (const auto& [value, why] : refused) {
    env_.set("TARVOLIN_PORT", value);
    expectError({}, "TARVOLIN_PORT must be a number");
  }
  env_.set("TARVOLIN_PORT", "+8080");
  auto got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->port, 8080);
  env_.set("TARVOLIN_PORT", "010");  // decimal ten, not octal
  got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->port, 10);
}

// An empty variable counts as unset, so these four give the same results as no environment at all.
TEST_F(ParseOptionsTest, EmptyVariablesMeanTheBuiltInDefaults) {
  for (const char* name : {"TARVOLIN_PORT", "TARVOLIN_POLL_S", "TARVOLIN_BIND", "TARVOLIN_DEMO"}) {
    env_.set(name, "");
  }
  auto got = parse({});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->port, 9999);
  EXPECT_EQ(got->poll, 17s);
  EXPECT_EQ(got->bind, "127.0.0.1");
  EXPECT_FALSE(got->demo);
}

// The range 0..65535 is checked after whichever source won. TARVOLIN_PORT=-1 parses as a decimal
// number, so the range check rejects it rather than the number check.
TEST_F(ParseOptionsTest, PortOutsideRangeFails) {
  env_.set("TARVOLIN_PORT", "70000");
  expectError({}, "port must be between 0 and 65535");
  env_.unset("TARVOLIN_PORT");
  expectError({"--port", "-1"}, "port must be between 0 and 65535");
  expectError({"--port", "65536"}, "port must be between 0 and 65535");
  env_.set("TARVOLIN_PORT", "-1");
  expectError({}, "port must be between 0 and 65535");
}

// Unlike the variable, the --port option accepts 0x, 0o and underscore forms: 0x270F is 9999,
// 0o777 is 511 and 1_024 is 1024.
TEST_F(ParseOptionsTest, PortZeroAndPrefixedPortsAreAccepted) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0", 0}, {"65535", 65535}, {"0x270F", 9999}, {"0o777", 511}, {"1_024", 1024}};
  for (const auto& [text, port] : cases) {
    auto got = parse({"--port", text});
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
    EXPECT_EQ(got->port, port) << text;
  }
}

// The option replaces the variable before the range check, so an out-of-range TARVOLIN_PORT=70000
// is harmless when --port is given.
TEST_F(ParseOptionsTest, PortOptionOverridesPortVariable) {
  env_.set("TARVOLIN_PORT", "70000");
  auto got = parse({"--port=80"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->port, 80);
}

// TARVOLIN_POLL_S takes positive whole seconds only. Zero, negatives, fractions, a unit suffix,
// text and an overlarge value all fail. Its error wins even over a valid --poll.
TEST_F(ParseOptionsTest, PollVariableMustBeAPositiveWholeNumber) {
  for (const char* value : {"0", "-5", "2.5", "17s", "abc", "9223372036854775807"}) {
    env_.set("TARVOLIN_POLL_S", value);
    expectError({}, "TARVOLIN_POLL_S must be a positive number of seconds");
    expectError({"--poll", "5s"}, "TARVOLIN_POLL_S must be a positive number of seconds");
  }
  env_.set("TARVOLIN_POLL_S", "60");
  auto got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->poll, 60s);
}

// --poll takes any duration of at least one second, fractional units included: 1.5h is 90 minutes.
// A bare 0 gets past the parser but fails the minimum, like 500ms and -5s.
TEST_F(ParseOptionsTest, PollOptionBelowOneSecondFails) {
  expectError({"--poll", "500ms"}, "poll interval must be at least one second");
  expectError({"--poll", "0"}, "poll interval must be at least one second");
  expectError({"--poll", "-5s"}, "poll interval must be at least one second");
  auto got = parse({"--poll", "1s"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->poll, 1s);
  got = parse({"--poll", "1.5h"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->poll, 90min);
}

// A unitless number other than 0 is refused by the parser itself, which writes its message, a
// newline and then the usage listing to out_.
TEST_F(ParseOptionsTest, PollOptionWithoutUnitIsAParseError) {
  const std::string message = "invalid value \"17\" for flag -poll: parse error";
  expectError({"--poll", "17"}, message);
  EXPECT_EQ(out_.str(), message + "\n" + usageText("", "", "17s"));
}

// Only numeric IPv4 or IPv6 literals and lowercase localhost pass, stored as written. Upper case,
// host names, brackets, the empty string, a zone suffix, a port, a leading zero in an IPv4 part
// and a leading blank all fail.
TEST_F(ParseOptionsTest, BindMustBeAnAddressLiteralOrLocalhost) {
  for (const char* bind : {"localhost", "0.0.0.0", "::1", "::", "192.168.1.5", "::ffff:1.2.3.4"}) {
    auto got = parse({"--bind", bind});
    ASSERT_TRUE(got.has_value()) << bind << ": " << got.error().text();
    EXPECT_EQ(got->bind, bind);
  }
  for (const char* bind : {"LOCALHOST", "example.com", "[::1]", "", "fe80::1%eth0", "1.2.3.4:80",
                           "01.2.3.4", " 127.0.0.1"}) {
    expectError({"--bind", bind}, "bind must be an IP address or localhost");
  }
}

// TARVOLIN_BIND replaces the default and is checked the same way. An invalid variable fails on its
// own, but a --bind option replaces it before the check, so the last parse succeeds.
TEST_F(ParseOptionsTest, BindVariableReplacesDefault) {
  env_.set("TARVOLIN_BIND", "::1");
  auto got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bind, "::1");
  env_.set("TARVOLIN_BIND", "host.lan");
  expectError({}, "bind must be an IP address or localhost");
  got = parse({"--bind=localhost"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bind, "localhost");
}

// Only the exact text 1 turns demo on; every other value tried, 0 and "1 " included, leaves it
// off. --demo=false overrides the variable.
TEST_F(ParseOptionsTest, DemoVariableTurnsDemoOnOnlyForOne) {
  env_.set("TARVOLIN_DEMO", "1");
  auto got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->demo);
  got = parse({"--demo=false"});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->demo);
  for (const char* value : {"true", "yes", "01", "0", "1 "}) {
    env_.set("TARVOLIN_DEMO", value);
    got = parse({});
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->demo) << value;
  }
}

// Path variables are copied exactly, leading blank kept. An option replaces them, and even an
// empty --traffic-file= clears the traffic path.
TEST_F(ParseOptionsTest, PathVariablesPassUnchangedAndYieldToOptions) {
  env_.set("TARVOLIN_HOSTS", " rel/hosts.json");
  env_.set("TARVOLIN_TRAFFIC_FILE", "/data/traffic.json");
  auto got = parse({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->hosts, " rel/hosts.json");
  EXPECT_EQ(got->traffic, "/data/traffic.json");
  got = parse({"--hosts", "a.json", "--traffic-file="});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->hosts, "a.json");
  EXPECT_EQ(got->traffic, "");
}

// open is a boolean option, so --open takes no separate value. The false after it is left over,
// and that error writes nothing to out_.
TEST_F(ParseOptionsTest, OpenFalseMustBeWrittenWithEquals) {
  auto got = parse({"--open=false"});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->open);
  expectError({"--open", "false"}, "unexpected argument; use --help for options");
  EXPECT_EQ(out_.str(), "");
}

// Every positional word fails, including a lone - and a -- marker followed by --demo.
TEST_F(ParseOptionsTest, LeftOverArgumentsFail) {
  const std::vector<std::vector<std::string>> cases = {
      {"word"}, {"--version", "word"}, {"import-nlbwmon"}, {"--demo", "-"}, {"--", "--demo"}};
  for (const auto& args : cases) {
    expectError(args, "unexpected argument; use --help for options");
  }
}

// --version only sets showVersion; parseOptions still returns the options.
TEST_F(ParseOptionsTest, VersionAloneIsAccepted) {
  auto got = parse({"--version"});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->showVersion);
}

// --version does not skip the later checks, so an out-of-range port still fails.
TEST_F(ParseOptionsTest, InvalidValueWinsOverVersion) {
  expectError({"--version", "--port", "70000"}, "port must be between 0 and 65535");
}

// An undefined option yields the parser's message, and out_ receives that message, a newline and
// the usage listing.
TEST_F(ParseOptionsTest, UnknownOptionWritesMessageAndUsageToOutput) {
  expectError({"--colour"}, "flag provided but not defined: -colour");
  EXPECT_EQ(out_.str(), "flag provided but not defined: -colour\n" + usageText("", "", "17s"));
}

// Parser errors come before the post-parsing checks. The trailing --port without a value is
// reported even though 70000 would fail the range check.
TEST_F(ParseOptionsTest, ParserMessagesComeBeforeLaterChecks) {
  expectError({"--port", "70000", "--port"}, "flag needs an argument: -port");
  expectError({"---demo"}, "bad flag syntax: ---demo");
  expectError({"--demo=maybe"}, "invalid boolean value \"maybe\" for -demo: parse error");
}

// Removing one fault at a time shows the order: leftover arguments, then port range, then poll
// interval, all before the bind address.
TEST_F(ParseOptionsTest, PostParsingChecksRunInOrder) {
  expectError({"--port", "70000", "--poll", "1ms", "--bind", "x", "extra"},
              "unexpected argument; use --help for options");
  expectError({"--port", "70000", "--poll", "1ms", "--bind", "x"},
              "port must be between 0 and 65535");
  expectError({"--poll", "1ms", "--bind", "x"}, "poll interval must be at least one second");
}

}  // namespace
}  // namespace ombrel
