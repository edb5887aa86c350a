/*
 * Tests of the option parsing shared by the server and the import command. The value parsers
 * parseFlagInt, parseFlagBool, parseDuration and formatDuration are checked against tables, each
 * case giving a text and either the expected value or the error text. FlagSet binds options to
 * variables, parses an argument list, and writes errors and usage to the stream it was built with.
 * Its tests cover the option forms, where parsing stops, error messages followed by usage, help
 * handling, and the sorted listing of defaults.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// value is compared only when error is empty; otherwise only the error text is checked.
struct IntCase {
  std::string text;
  std::int64_t value;  // when error is empty
  std::string error;
};

TEST(ParseFlagInt, ReadsDecimalPrefixedAndUnderscoredNumbers) {
  // Prefix letters may be upper or lower case. A lone leading 0 means octal, so "017" is 15 and
  // "08" fails. A single underscore may sit between digits or right after a prefix, so "0_17" is
  // 15, but a doubled, leading or trailing underscore fails. "0x8000000000000000" is 2^63, one
  // past the largest value.
  const std::vector<IntCase> cases = {
      {"0", 0, ""},
      {"9999", 9999, ""},
      {"+5", 5, ""},
      {"-5", -5, ""},
      {"0x270F", 9999, ""},
      {"0X270f", 9999, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"017", 15, ""},  // a leading 0 means octal
      {"0b101", 5, ""},
      {"-0b101", -5, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},  // an underscore may follow the prefix
      {"0_17", 15, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max(), ""},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"+", 0, "parse error"},
      {"--1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x1_", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},  // the overflow is seen first
  };
  for (const auto& c : cases) {
    auto got = parseFlagInt(c.text);
    if (c.error.empty()) {
      // Google Test evaluates the streamed message only when the assertion fails, so got.error()
      // is read only when there is no value, and *got on the other branch only when there is one.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

// Exactly six spellings are accepted for each truth value. Mixed case such as "tRUE", surrounding
// blanks, "01" and words like "yes" or "on" all fail.
TEST(ParseFlagBool, ReadsTheTwelveSpellingsOnly) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto got = parseFlagBool(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(*got) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto got = parseFlagBool(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_FALSE(*got) << text;
  }
  for (const char* text : {"", "yes", "no", "01", "tRUE", " true", "on"}) {
    auto got = parseFlagBool(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text(), "parse error") << text;
  }
}

// value is compared only when ok is true.
struct DurationCase {
  std::string text;
  std::chrono::nanoseconds value;
  bool ok;
};

TEST(ParseDuration, ReadsNumbersWithUnits) {
  // Units can be chained, as in "1h2m3.5s". A fraction may leave out the digits on one side of the
  // point but not both, so ".s" fails. Microseconds accept "us" and both the micro sign and the
  // Greek mu. Only "0" may have no unit. Anything past the nanosecond range, such as 2562048h,
  // fails with the plain parse error, because the maximum is just under 2562047h47m17s.
  const std::vector<DurationCase> cases = {
      {"17s", 17s, true},
      {"1m30s", 90s, true},
      {"500ms", 500ms, true},
      {"1.5h", 90min, true},
      {"0", 0ns, true},
      {"-0", 0ns, true},
      {"+5s", 5s, true},
      {"-5s", -5s, true},
      {"1h2m3.5s", 1h + 2min + 3500ms, true},
      {".5s", 500ms, true},
      {"5.s", 5s, true},
      {"1ns", 1ns, true},
      {"1us", 1us, true},
      {"1\u00b5s", 1us, true},
      {"1\u03bcs", 1us, true},
      {"0.000000001s", 1ns, true},
      {"9223372036854775807ns", std::chrono::nanoseconds::max(), true},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min(), true},
      {"17", 0ns, false},  // a bare number other than 0 has no unit
      {"1.5", 0ns, false},
      {"", 0ns, false},
      {"-", 0ns, false},
      {"s", 0ns, false},
      {".s", 0ns, false},
      {"1x", 0ns, false},
      {"1 s", 0ns, false},
      {"1hh", 0ns, false},
      {"1s ", 0ns, false},
      {"9223372036854775808ns", 0ns, false},
      {"2562048h", 0ns, false},
      {"99999999999999999999s", 0ns, false},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->count(), c.value.count()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
      EXPECT_EQ(got.error().text(), "parse error") << c.text;
    }
  }
}

TEST(FormatDuration, WritesHoursMinutesAndSeconds) {
  // From one minute up, every larger unit is written, zeros included: 90 s gives "1m30s". Below
  // one second the largest fitting sub-unit is used with a trimmed fraction: 1500 ns gives
  // "1.5µs". The minimum prints its 808 nanoseconds in full, so negating it does not overflow.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {17s, "17s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {100h, "100h0m0s"},
      {1500ms, "1.5s"},
      {1h + 1ms, "1h0m0.001s"},
      {500ms, "500ms"},
      {1500ns, "1.5\u00b5s"},
      {1ns, "1ns"},
      {-5s, "-5s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatDuration(value), text) << text;
}

// A parser with one option of each kind, as the server and the import command use it.
class FlagSetTest : public ::testing::Test {
 protected:
  // out_ is declared before flags_, so it already exists when the parser takes it. The usage
  // callback writes a bare marker, so tests can see exactly when usage was printed.
  FlagSetTest() : flags_("test", out_) {
    flags_.boolVar(&on_, "on", false, "Switch");
    flags_.intVar(&port_, "port", 9999, "Port");
    flags_.durationVar(&poll_, "poll", 17s, "Interval");
    flags_.stringVar(&name_, "name", "-", "Name");
    flags_.setUsage([this] { out_ << "USAGE\n"; });
  }

  Status parse(std::vector<std::string> args) { return flags_.parse(args); }

  std::ostringstream out_;
  FlagSet flags_;
  bool on_ = false;
  std::int64_t port_ = 0;
  std::chrono::nanoseconds poll_{0};
  std::string name_;
};

// The definitions alone write the defaults into the bound variables, before any parse.
TEST_F(FlagSetTest, DefinitionSetsTheDefaults) {
  EXPECT_FALSE(on_);
  EXPECT_EQ(port_, 9999);
  EXPECT_EQ(poll_, 17s);
  EXPECT_EQ(name_, "-");
}

TEST_F(FlagSetTest, AcceptsBothDashFormsAndBothValueForms) {
  const std::vector<std::vector<std::string>> forms = {
      {"-port=80"}, {"--port=80"}, {"-port", "80"}, {"--port", "80"}};
  for (const auto& form : forms) {
    // Resetting the port each round stops a value left from the previous form from passing the
    // check.
    port_ = 0;
    ASSERT_TRUE(parse(form).has_value()) << form[0];
    EXPECT_EQ(port_, 80) << form[0];
    EXPECT_TRUE(flags_.args().empty());
  }
  // A successful parse writes nothing to the output stream.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(FlagSetTest, BooleanStandsAloneOrTakesValueAfterEquals) {
  ASSERT_TRUE(parse({"-on"}).has_value());
  EXPECT_TRUE(on_);
  ASSERT_TRUE(parse({"--on=false"}).has_value());
  EXPECT_FALSE(on_);
  ASSERT_TRUE(parse({"--on=T"}).has_value());
  EXPECT_TRUE(on_);
  ASSERT_TRUE(parse({"-on=0"}).has_value());
  EXPECT_FALSE(on_);
}

// A boolean takes a value only after "=". The next argument is left alone, so "false" becomes the
// first positional argument and the switch stays on.
TEST_F(FlagSetTest, BooleanDoesNotTakeTheNextArgument) {
  ASSERT_TRUE(parse({"--on", "false"}).has_value());
  EXPECT_TRUE(on_);
  EXPECT_EQ(flags_.args(), std::vector<std::string>{"false"});
}

TEST_F(FlagSetTest, LaterOccurrenceReplacesEarlierValue) {
  ASSERT_TRUE(parse({"-port=1", "--port", "2", "-name=a", "-name", "b"}).has_value());
  EXPECT_EQ(port_, 2);
  EXPECT_EQ(name_, "b");
}

// Only the first "=" separates the name from the value. A non-boolean option takes the next
// argument as its value even when that argument starts with a dash.
TEST_F(FlagSetTest, ValueAfterEqualsMayHoldEqualsAndBeEmpty) {
  ASSERT_TRUE(parse({"-name=a=b"}).has_value());
  EXPECT_EQ(name_, "a=b");
  ASSERT_TRUE(parse({"-name="}).has_value());
  EXPECT_EQ(name_, "");
  ASSERT_TRUE(parse({"-name", "-port"}).has_value());  // the next argument is the value
  EXPECT_EQ(name_, "-port");
}

// Parsing stops at the first non-option, and that argument and everything after it are kept in
// args(). A lone "-" counts as a non-option; "--" is consumed and dropped. Each parse replaces
// args().
TEST_F(FlagSetTest, StopsAtFirstNonOptionLoneDashAndDoubleDash) {
  ASSERT_TRUE(parse({"-on", "word", "-port=1"}).has_value());
  EXPECT_EQ(flags_.args(), (std::vector<std::string>{"word", "-port=1"}));
  EXPECT_EQ(port_, 9999);

  // Reset, since the first parse turned the switch on.
  on_ = false;
  ASSERT_TRUE(parse({"-", "-on"}).has_value());
  EXPECT_EQ(flags_.args(), (std::vector<std::string>{"-", "-on"}));
  EXPECT_FALSE(on_);

  ASSERT_TRUE(parse({"-port=3", "--", "-on"}).has_value());
  EXPECT_EQ(flags_.args(), std::vector<std::string>{"-on"});
  EXPECT_EQ(port_, 3);
  EXPECT_FALSE(on_);
}

struct ParseErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(FlagSetTest, ParseErrorsWriteMessageThenUsageAndReturnMessage) {
  // Error messages name the option with a single dash, whatever form was used. Values are quoted
  // with quotes and newlines escaped. Booleans have their own wording. An empty value after "=" is
  // still parsed, and it fails.
  const std::vector<ParseErrorCase> cases = {
      {{"--colour"}, "flag provided but not defined: -colour"},
      {{"-colour=red"}, "flag provided but not defined: -colour"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=on"}, "bad flag syntax: -=on"},
      {{"--=on"}, "bad flag syntax: --=on"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--poll", "17"}, "invalid value \"17\" for flag -poll: parse error"},
      {{"-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"--on="}, "invalid boolean value \"\" for -on: parse error"},
  };
  for (const auto& c : cases) {
    // Clearing the stream makes the comparison cover only this case's output.
    out_.str("");
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().text(), c.message);
    EXPECT_FALSE(got.error().is(kHelpRequestedKind));
    EXPECT_EQ(out_.str(), c.message + "\nUSAGE\n");
  }
}

TEST_F(FlagSetTest, HelpOptionsWriteUsageAndReturnHelpRequested) {
  // "-port=1" is parsed first. Help then stops parsing before the undefined "-colour", so only the
  // usage is printed and no error line. "-help=1" counts as help too.
  for (const char* help : {"-h", "-help", "--h", "--help", "-help=1"}) {
    out_.str("");
    auto got = parse({"-port=1", help, "-colour"});
    ASSERT_FALSE(got.has_value()) << help;
    EXPECT_TRUE(got.error().is(kHelpRequestedKind)) << help;
    EXPECT_EQ(got.error().text(), "flag: help requested");
    EXPECT_EQ(out_.str(), "USAGE\n") << help;
  }
}

// Once help is defined as an option, it is parsed like any other and usage is not printed.
TEST(FlagSet, HelpIsAnOrdinaryOptionWhenDefined) {
  std::ostringstream out;
  FlagSet flags("test", out);
  bool help = false;
  flags.boolVar(&help, "help", false, "Help");
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"--help"}).has_value());
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

// Options are listed sorted by name, not in definition order. Booleans show no kind word. A
// default appears only when it is not zero, false or empty. Strings are quoted with escapes, and
// durations use formatDuration's form.
TEST(FlagSet, ListsDefaultsSortedByNameWithKindsAndNonZeroDefaults) {
  std::ostringstream out;
  FlagSet flags("test", out);
  bool b1 = false, b2 = false;
  std::int64_t i1 = 0, i2 = 0;
  std::chrono::nanoseconds d1{}, d2{};
  std::string s1, s2;
  flags.stringVar(&s1, "zeta", "", "Empty text");
  flags.stringVar(&s2, "text", "say \"hi\"\n", "Quoted text");
  flags.intVar(&i1, "int-zero", 0, "Zero");
  flags.intVar(&i2, "int", -7, "Minus seven");
  flags.durationVar(&d1, "dur-zero", 0s, "No time");
  flags.durationVar(&d2, "dur", 60s, "A minute");
  flags.boolVar(&b1, "bool-off", false, "Off");
  flags.boolVar(&b2, "bool-on", true, "On");
  flags.printDefaults();
  EXPECT_EQ(out.str(),
            "  -bool-off\n    \tOff\n"
            "  -bool-on\n    \tOn (default true)\n"
            "  -dur duration\n    \tA minute (default 1m0s)\n"
            "  -dur-zero duration\n    \tNo time\n"
            "  -int int\n    \tMinus seven (default -7)\n"
            "  -int-zero int\n    \tZero\n"
            "  -text string\n    \tQuoted text (default \"say \\\"hi\\\"\\n\")\n"
            "  -zeta string\n    \tEmpty text\n");
}

// The listed default is the one given at definition. Parsing changes the bound variable but not
// the listing.
TEST(FlagSet, ListsTheDefaultAsDefinedNotAsParsed) {
  std::ostringstream out;
  FlagSet flags("test", out);
  std::int64_t port = 0;
  flags.intVar(&port, "port", 9999, "Port");
  ASSERT_TRUE(flags.parse(std::vector<std::string>{"-port=1"}).has_value());
  flags.printDefaults();
  EXPECT_EQ(out.str(), "  -port int\n    \tPort (default 9999)\n");
}

// Without setUsage, the usage is a "Usage of <name>:" line followed by the defaults.
TEST(FlagSet, DefaultUsageNamesTheParser) {
  std::ostringstream out;
  FlagSet flags("ombrel", out);
  std::string text;
  flags.stringVar(&text, "input", "-", "Input");
  auto got = flags.parse(std::vector<std::string>{"-x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\n"
            "Usage of ombrel:\n"
            "  -input string\n    \tInput (default \"-\")\n");
}

}  // namespace
}  // namespace ombrel
