/*
 * Checks the JSON layer in both directions. writeJSON renders json values as compact text: keys
 * are sorted, and HTML-sensitive characters and invalid UTF-8 are escaped. parseJSON reads text
 * back into values whose numbers are all doubles. Several tests chain the two, parsing a writer's
 * output or writing a parsed value, so a fault on either side shows as a round-trip mismatch.
 * cloneJSON is tested for deep copies at depths up to kMaxJSONDepth, including on a new thread,
 * and the file ends with quoteGo's escaping and unixSecondsMillis's truncation.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

using namespace ombrel;

TEST(JSONWriter, SortsKeysEscapesHTMLAndEndsCompact) {
  json::object o;
  // The key "b" is inserted before "a", so the sorted output shows the writer reorders keys rather
  // than keeping insertion order.
  o["b"] = "<b> & \xE2\x80\xA8";
  o["a"] = 1;
  EXPECT_EQ(writeJSON(o), R"({"a":1,"b":"\u003cb\u003e \u0026 \u2028"})");
}

TEST(JSONWriter, ReplacesInvalidUTF8AndEscapesControls) {
  EXPECT_EQ(writeJSON(json::value("a\xff"
                                  "b\x01\n\"\\")),
            R"("a\ufffdb\u0001\n\"\\")");
  EXPECT_EQ(writeJSON(json::value("\xE2\x82")), R"("\ufffd\ufffd")");
  // Valid multibyte UTF-8 passes through as raw bytes, not as escapes.
  EXPECT_EQ(writeJSON(json::value("K\xC3\xBC"
                                  "che")),
            "\"K\xC3\xBC"
            "che\"");
}

// As the cases show, numbers print in plain digits from 1e-6 up to 1e20 and switch to exponent
// form at 1e21 and below 1e-6. Each uses the fewest digits that read back as the same double.
TEST(JSONWriter, NumbersAsTheShortestText) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {17.0, "17"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0, "0"},
      {1734567890.123, "1734567890.123"},
      {9007199254740992.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {39624000000.0, "39624000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(writeJSON(json::value(c.in)), c.out) << c.out;
}

TEST(JSONWriter, IndentsByTwoSpaces) {
  // The input has "hosts" before "e", an order the second style keeps.
  json::value v = *parseJSON(R"({"hosts":[{"id":"a","x":[]},{}],"e":{}})");
  // JSONStyle{2, true} indents two spaces per level and sorts keys, so "e" comes first. Empty
  // containers stay as {} and [] on one line.
  EXPECT_EQ(writeJSON(v, JSONStyle{2, true}),
            "{\n  \"e\": {},\n  \"hosts\": [\n    {\n      \"id\": \"a\",\n      \"x\": []\n"
            "    },\n    {}\n  ]\n}");
  // With zero indent and no sorting, the text comes back exactly as parsed, keys in input order.
  EXPECT_EQ(writeJSON(v, JSONStyle{0, false}), R"({"hosts":[{"id":"a","x":[]},{}],"e":{}})");
}

TEST(JSONReader, ReadsNumbersAsDoublesAndKeepsTheLastDuplicate) {
  // 18446744073709551615 is 2^64-1, beyond any signed 64-bit integer; the reader still takes it,
  // as a double like every other number.
  auto v = parseJSON(R"( {"n": 17, "big": 18446744073709551615, "d": 1, "d": 2} )");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->at("n").is_double());
  EXPECT_EQ(v->at("d").as_double(), 2);
  // Three keys, not four: the second "d" replaces the first instead of adding an entry.
  EXPECT_EQ(v->get_object().size(), 3u);
}

TEST(JSONReader, RefusesTrailingTextAndEmptyInput) {
  // Only whitespace may follow the single top-level value; a second value or any other character
  // fails the whole parse.
  EXPECT_FALSE(parseJSON("{} {}"));
  EXPECT_FALSE(parseJSON("{} x"));
  // Empty or blank input holds no value and fails, while the literal null is a valid document.
  EXPECT_FALSE(parseJSON(""));
  EXPECT_FALSE(parseJSON("   "));
  EXPECT_TRUE(parseJSON("{}\n \t"));
  EXPECT_TRUE(parseJSON("null"));
}

TEST(JSONReader, RefusesNumbersThatNoDoubleHolds) {
  // Overflow past the largest double fails the parse, even when the number sits deep inside arrays
  // and objects.
  for (const char* text : {"1e400", "-1e400", R"({"a":[1,{"b":1e400}]})", "[-1e999]"}) {
    EXPECT_FALSE(parseJSON(text)) << text;
  }
  // Underflow is not an error: 1e-400 reads as 0, while 1e308 and the largest finite double still
  // read exactly.
  auto edge = parseJSON("[1e308,-1.7976931348623157e308,1e-400]");
  ASSERT_TRUE(edge);
  // The writer prints exponents with an explicit plus, as in 1e+308.
  EXPECT_EQ(writeJSON(*edge), "[1e+308,-1.7976931348623157e+308,0]");
}

// Each case compares bit patterns, so a result one ulp off fails. 9007199254740993 is 2^53+1,
// halfway between 2^53 and 2^53+2, and becomes 2^53. One followed by 400 zeros, times 1e-400, must
// give exactly 1. 100000 threes after the point must still give the double nearest one third.
TEST(JSONReader, ReadsEveryNumberAsTheNearestDouble) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"0.9298408826406465", 0.9298408826406465},
      {"12345678901234567890123456789012345678901234567",
       12345678901234567890123456789012345678901234567.0},
      {"-12345678901234567890123456789012345678901234567",
       -12345678901234567890123456789012345678901234567.0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: to the even neighbour
      {"9007199254740993.0", 9007199254740992.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"1734567890.123", 1734567890.123},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"1" + std::string(400, '0') + "e-400", 1.0},
      {"0." + std::string(100000, '3'), 1.0 / 3.0},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    ASSERT_TRUE(v) << c.text.substr(0, 60);
    ASSERT_TRUE(v->is_double()) << c.text.substr(0, 60);
    // Comparing bit patterns rather than values keeps -0 and 0 apart and allows no tolerance.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get_double()), std::bit_cast<std::uint64_t>(c.want))
        << c.text.substr(0, 60);
  }
  // A number taken from a real answer must survive a read and a write unchanged.
  EXPECT_EQ(writeJSON(*parseJSON(R"({"response":0.9298408826406465})")),
            R"({"response":0.9298408826406465})");
}

TEST(JSONReader, ReadsTheSignOfZero) {
  // -1e-400 underflows but keeps its sign, giving -0 like the literal spellings.
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    auto v = parseJSON(text);
    ASSERT_TRUE(v && v->is_double()) << text;
    EXPECT_TRUE(v->get_double() == 0 && std::signbit(v->get_double())) << text;
  }
  for (const char* text : {"0", "0.0", "1e-400"}) {
    // Positive spellings and a positive underflow must give +0.
    EXPECT_FALSE(std::signbit(parseJSON(text)->get_double())) << text;
  }
}

// Writes 300000 doubles as one array, reads them back and counts any whose bit pattern changed.
// 200000 come from [0, 1); the rest are random finite bit patterns, which reach subnormals, huge
// exponents and -0.
TEST(JSONReader, ReadsBackEveryDoubleItsWriterWrote) {
  std::mt19937_64 random(20260101);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  json::array written;
  for (int i = 0; i < 200000; ++i) written.push_back(unit(random));
  // And doubles of every magnitude: random bit patterns that are finite.
  while (written.size() < 300000) {
    const double d = std::bit_cast<double>(random());
    // Random bits can also form infinities and NaNs, which have no JSON text, so they are skipped
    // until enough finite values exist.
    if (std::isfinite(d)) written.push_back(d);
  }
  auto read = parseJSON(writeJSON(written));
  ASSERT_TRUE(read && read->is_array());
  const json::array& back = read->get_array();
  ASSERT_EQ(back.size(), written.size());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(back[i].get_double()) !=
        std::bit_cast<std::uint64_t>(written[i].get_double())) {
      ++moved;
    }
  }
  // A single count keeps a broken writer from producing one failure message per element.
  EXPECT_EQ(moved, 0u);
}

TEST(JSONReader, ReadsALoneSurrogateEscapeAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;  // the string read
  } cases[] = {
      {R"("a\ud800b")", "a" + fffd + "b"},
      {R"("a\udc00b")", "a" + fffd + "b"},
      {R"("a\uDBFF")", "a" + fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\" + fffd},
      {R"("\u00e9\ud800")", "\xC3\xA9" + fffd},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    ASSERT_TRUE(v && v->is_string()) << c.text;
    EXPECT_EQ(std::string_view(v->get_string()), c.want) << c.text;
  }
  // Replacement applies to object keys as well as values. The written result also sorts the inner
  // object's keys, putting count before domain.
  auto object = parseJSON(R"({"top":[{"domain":"a\ud800b","count":3}],"\udc00":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(writeJSON(*object),
            R"({"top":[{"count":3,"domain":"a)" + fffd + R"(b"}],")" + fffd + R"(":1})");
  // Outside a string an escape is still no JSON.
  EXPECT_FALSE(parseJSON(R"(\ud800)"));
  EXPECT_FALSE(parseJSON(R"(["a",\ud800])"));
}

namespace {

// Builds depth opening brackets, then depth closing ones; depth 3 gives [[[]]].
std::string nestedLists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

// Exactly kMaxJSONDepth levels still parse and one more fails, which places the limit at that
// constant.
TEST(JSONReader, ReadsNestingUpToTenThousandLevels) {
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {nestedLists(33), true},  // past the Boost.JSON default of 32
      {R"({"summary":)" + nestedLists(100) + "}", true},
      {nestedLists(kMaxJSONDepth), true},
      {nestedLists(kMaxJSONDepth + 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJSON(c.text).has_value(), c.reads) << c.text.size();
  }
}

TEST(JSONClone, CopiesADocumentNestedDeeperThanThirtyTwoLevels) {
  json::object state;
  // The deep document sits under an object and an array, so the copy passes several levels before
  // reaching the 100 nested lists.
  state["hosts"] = json::array{*parseJSON(R"({"summary":)" + nestedLists(100) + "}")};
  json::value copy = cloneJSON(state);
  ASSERT_TRUE(copy.is_object());
  // Since the writer sorts keys, equal written text stands for equal structure and values.
  EXPECT_EQ(writeJSON(copy), writeJSON(state));
}

TEST(JSONClone, CopiesTheDeepestReadableAnswerOnAThreadOfItsOwn) {
  // A Pi-hole answer is read on a poll task and copied on a request task.
  std::string text = nestedLists(kMaxJSONDepth);
  bool same = false;
  // Parsing, copying and writing all happen on the new thread; same is read only after join, which
  // orders its write before the read.
  std::thread([&] {
    auto v = parseJSON(text);
    same = v && writeJSON(cloneJSON(*v)) == text;
  }).join();
  EXPECT_TRUE(same);
}

TEST(JSONClone, CopiesDeeplyWithDoublesAndReplacementCharacters) {
  json::object o;
  o["list"] = json::array{1, "x\xff"};
  json::value copy = cloneJSON(o);
  // Growing the copy's list while the original keeps two elements shows the array was copied, not
  // shared.
  copy.at("list").as_array().push_back(2);
  EXPECT_EQ(o.at("list").as_array().size(), 2u);
  EXPECT_TRUE(copy.at("list").at(0).is_double());
  // The invalid byte \xff in the original becomes the replacement character's bytes in the copy.
  EXPECT_EQ(copy.at("list").at(1).as_string(), "x\xEF\xBF\xBD");
}

TEST(QuoteGo, EscapesAsGoDoes) {
  EXPECT_EQ(quoteGo("kitchen"), "\"kitchen\"");
  EXPECT_EQ(quoteGo("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoteGo("tab\there\n"), R"("tab\there\n")");
  EXPECT_EQ(quoteGo("\x01\x7f"), R"("\x01\x7f")");
  EXPECT_EQ(quoteGo("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(quoteGo("K\xC3\xBC"
                    "che"),
            "\"K\xC3\xBC"
            "che\"");
  EXPECT_EQ(quoteGo("zero\xE2\x80\x8Bwidth"), R"("zero\u200bwidth")");
  EXPECT_EQ(quoteGo("nb\xC2\xA0sp"), R"("nb\u00a0sp")");
}

TEST(UnixSecondsMillis, TruncatesToMilliseconds) {
  // 1734567890123999 microseconds is 1734567890.123999 seconds. The expected 1734567890.123 shows
  // the last 999 microseconds dropped, not rounded up to .124.
  std::chrono::system_clock::time_point t{std::chrono::microseconds(1734567890123999)};
  EXPECT_DOUBLE_EQ(unixSecondsMillis(t), 1734567890.123);
}
