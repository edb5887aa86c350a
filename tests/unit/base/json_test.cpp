#include "base/json.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ombrel;

TEST(JSONWriter, SortsKeysEscapesHTMLAndEndsCompact) {
  json::object o;
  o["b"] = "<b> & \xE2\x80\xA8";
  o["a"] = 1;
  EXPECT_EQ(writeJSON(o), R"({"a":1,"b":"\u003cb\u003e \u0026 \u2028"})");
}

TEST(JSONWriter, ReplacesInvalidUTF8AndEscapesControls) {
  EXPECT_EQ(writeJSON(json::value("a\xff"
                                  "b\x01\n\"\\")),
            R"("a\ufffdb\u0001\n\"\\")");
  EXPECT_EQ(writeJSON(json::value("\xE2\x82")), R"("\ufffd\ufffd")");
  EXPECT_EQ(writeJSON(json::value("K\xC3\xBC"
                                  "che")),
            "\"K\xC3\xBC"
            "che\"");
}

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
  json::value v = *parseJSON(R"({"hosts":[{"id":"a","x":[]},{}],"e":{}})");
  EXPECT_EQ(writeJSON(v, JSONStyle{2, true}),
            "{\n  \"e\": {},\n  \"hosts\": [\n    {\n      \"id\": \"a\",\n      \"x\": []\n"
            "    },\n    {}\n  ]\n}");
  EXPECT_EQ(writeJSON(v, JSONStyle{0, false}), R"({"hosts":[{"id":"a","x":[]},{}],"e":{}})");
}

TEST(JSONReader, ReadsNumbersAsDoublesAndKeepsTheLastDuplicate) {
  auto v = parseJSON(R"( {"n": 17, "big": 18446744073709551615, "d": 1, "d": 2} )");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->at("n").is_double());
  EXPECT_EQ(v->at("d").as_double(), 2);
  EXPECT_EQ(v->get_object().size(), 3u);
}

TEST(JSONReader, RefusesTrailingTextAndEmptyInput) {
  EXPECT_FALSE(parseJSON("{} {}"));
  EXPECT_FALSE(parseJSON("{} x"));
  EXPECT_FALSE(parseJSON(""));
  EXPECT_FALSE(parseJSON("   "));
  EXPECT_TRUE(parseJSON("{}\n \t"));
  EXPECT_TRUE(parseJSON("null"));
}

TEST(JSONReader, RefusesNumbersThatNoDoubleHolds) {
  for (const char* text : {"1e400", "-1e400", R"({"a":[1,{"b":1e400}]})", "[-1e999]"}) {
    EXPECT_FALSE(parseJSON(text)) << text;
  }
  auto edge = parseJSON("[1e308,-1.7976931348623157e308,1e-400]");
  ASSERT_TRUE(edge);
  EXPECT_EQ(writeJSON(*edge), "[1e+308,-1.7976931348623157e+308,0]");
}

namespace {

std::string nestedLists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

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
  state["hosts"] = json::array{*parseJSON(R"({"summary":)" + nestedLists(100) + "}")};
  json::value copy = cloneJSON(state);
  ASSERT_TRUE(copy.is_object());
  EXPECT_EQ(writeJSON(copy), writeJSON(state));
}

TEST(JSONClone, CopiesTheDeepestReadableAnswerOnAThreadOfItsOwn) {
  // A Pi-hole answer is read on a poll task and copied on a request task.
  std::string text = nestedLists(kMaxJSONDepth);
  bool same = false;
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
  copy.at("list").as_array().push_back(2);
  EXPECT_EQ(o.at("list").as_array().size(), 2u);
  EXPECT_TRUE(copy.at("list").at(0).is_double());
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
  std::chrono::system_clock::time_point t{std::chrono::microseconds(1734567890123999)};
  EXPECT_DOUBLE_EQ(unixSecondsMillis(t), 1734567890.123);
}
