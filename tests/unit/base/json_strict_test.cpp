/*
 * Tests readStrictJSON, which accepts exactly one JSON value and refuses anything looser, and the
 * StrictDocument and StrictValue handles it returns. The first tests cover what is refused, the
 * nesting limit, number text kept as written, trailing content that is reported rather than
 * refused, and escapes resolved to UTF-8. The later tests pass a StrictListReader: a callback that
 * is given each element of the root member named "data" while it is being read, and whose return
 * value decides whether that element stays in the document.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombrel;

namespace {

// Depth 3 gives "[[[]]]": depth open brackets followed by as many closing ones.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":null}}, so the object tests reach the same nesting as the array ones.
std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

}  // namespace

// Every case must fail. Duplicate names are compared after escapes are resolved, at any depth and
// among any number of members, and a surrogate escape without its pair is refused.
TEST(StrictJSON, RefusesWhatIsNotOneValidValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty input"},
      {" \n\t\r ", "white space alone"},
      {"\xEF\xBB\xBF{}", "a byte-order mark"},
      {"{\"a\":1,}", "a trailing comma"},
      {"[1,]", "a trailing comma in a list"},
      {"{\"a\":1", "an object cut short"},
      {"\"abc", "a string cut short"},
      {"{'a':1}", "single quotes"},
      {"/* c */ {}", "a comment"},
      {"{\"a\":1,\"a\":2}", "a name twice"},
      {"[{\"x\":{\"b\":1,\"b\":1}}]", "a name twice at depth"},
      {"{\"\\u0061\":1,\"a\":2}", "a name twice once its escape is resolved"},
      {"{\"a\":{},\"b\":[],\"c\":0,\"d\":\"\",\"e\":true,\"f\":null,\"g\":1,\"h\":2,\"a\":3}",
       "a name twice among many members"},
      {"[\"a\tb\"]", "a control character inside a string"},
      {"[\"\xff\"]", "bad UTF-8 inside a string"},
      {"NaN", "NaN"},
      {"+1", "a plus sign"},
      {".5", "a fraction without an integer part"},
      {"[01]", "a leading zero inside a list"},
      {"tru", "a literal cut short"},
      {"[\"a\\ud800b\"]", "a lone high surrogate escape"},
      {"[\"a\\udc00b\"]", "a lone low surrogate escape"},
  };
  for (const auto& [text, what] : cases) {
    EXPECT_FALSE(readStrictJSON(text).has_value()) << what;
  }
}

// Arrays and objects count toward the same limit: 10000 levels read and 10001 fail for both.
TEST(StrictJSON, AcceptsNestingOfExactly10000Levels) {
  EXPECT_TRUE(readStrictJSON(nested(10000)).has_value());
  EXPECT_FALSE(readStrictJSON(nested(10001)).has_value());
  EXPECT_TRUE(readStrictJSON(nestedObjects(10000)).has_value());
  EXPECT_FALSE(readStrictJSON(nestedObjects(10001)).has_value());
}

// Numbers keep their text as written instead of being converted, so values beyond 64-bit or double
// range, "-0", "1E+2" and "1.0" all come back unchanged.
TEST(StrictJSON, KeepsNumberTextExactly) {
  const std::vector<std::string> numbers = {
      "1",
      "1.0",
      "1e0",
      "1E+2",
      "-0",
      "-0.0",
      "0.000001",
      "18446744073709551616",
      "123456789012345678901234567890123456789012345678901234567890",
      "1e400",
      "-9223372036854775809",
  };
  for (const std::string& n : numbers) {
    // For n = "1" this reads [1, {"n": 1}], which checks a number both as a list element and as an
    // object member.
    auto read = readStrictJSON("[" + n + ", {\"n\": " + n + "}]");
    ASSERT_TRUE(read.has_value()) << n;
    StrictValue root = read->document.root();
    ASSERT_TRUE(root.isArray());
    auto it = root.begin();
    EXPECT_TRUE((*it).isNumber());
    EXPECT_EQ((*it).text(), n);
    ++it;
    EXPECT_EQ(it.value().find("n")->text(), n);
  }
}

// The number is over 100000 characters long, and its text still comes back whole.
TEST(StrictJSON, KeepsAVeryLongNumberSplitAcrossParts) {
  const std::string n = "1" + std::string(100000, '0') + ".5e-7";
  auto read = readStrictJSON(n);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->document.root().text(), n);
}

// Trailing content does not make the read fail: the value is returned with trailing set. Space,
// tab, newline and carriage return around the value are not trailing, but a vertical tab is.
TEST(StrictJSON, TellsTrailingContentFromTheValue) {
  struct Case {
    std::string text;
    bool trailing;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"{}", false, "one object"},
      {"  {} \n\t\r ", false, "white space around"},
      {"{}{}", true, "two objects"},
      {"{}\n{}", true, "two objects on two lines"},
      {"{} x", true, "a word after the object"},
      {"{}}", true, "a stray closing brace"},
      {"1 2", true, "two numbers"},
      {"{}\xff", true, "a bad byte after the object"},
      {"[] \v", true, "a vertical tab is not JSON white space"},
  };
  for (const Case& c : cases) {
    auto read = readStrictJSON(c.text);
    ASSERT_TRUE(read.has_value()) << c.what;
    EXPECT_EQ(read->trailing, c.trailing) << c.what;
  }
  // end is the offset where trailing content starts, after the value and its white space: "{}"
  // takes bytes 0 to 1, the two spaces take 2 and 3, so end is 4.
  auto read = readStrictJSON("{}  x");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->end, 4u);
}

TEST(StrictJSON, ReadsEveryKindWithEscapesResolved) {
  auto read = readStrictJSON(
      R"({"s":"a\"b\\c\u00e9\ud83d\ude00","t":true,"f":false,"z":null,"l":[1,[2],{}],"o":{"k":"v"}})");
  ASSERT_TRUE(read.has_value());
  StrictValue root = read->document.root();
  ASSERT_TRUE(root.isObject());
  EXPECT_EQ(root.size(), 6u);
  EXPECT_EQ(root.find("s")->text(), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(root.find("t")->isBool());
  EXPECT_TRUE(root.find("t")->boolean());
  EXPECT_FALSE(root.find("f")->boolean());
  EXPECT_TRUE(root.find("z")->isNull());
  EXPECT_FALSE(root.find("missing").has_value());
  // find on a value that is not an object finds nothing.
  EXPECT_FALSE(root.find("s")->find("s").has_value());

  StrictValue list = *root.find("l");
  ASSERT_EQ(list.size(), 3u);
  std::vector<StrictKind> kinds;
  for (StrictValue v : list) kinds.push_back(v.kind());
  EXPECT_EQ(kinds, (std::vector<StrictKind>{StrictKind::kNumber, StrictKind::kArray,
                                            StrictKind::kObject}));

  std::vector<std::string> names;
  // Iterating an object visits its members in the order of the text.
  for (auto it = root.begin(); it != root.end(); ++it) names.emplace_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"s", "t", "f", "z", "l", "o"}));
  EXPECT_EQ(root.find("o")->find("k")->text(), "v");
}

// A scalar has size 0 and begin equal to end, and boolean() gives false for anything that is not
// true.
TEST(StrictJSON, ScalarsHaveNoChildren) {
  auto read = readStrictJSON("\"x\"");
  ASSERT_TRUE(read.has_value());
  StrictValue v = read->document.root();
  EXPECT_EQ(v.size(), 0u);
  EXPECT_TRUE(v.begin() == v.end());
  EXPECT_FALSE(v.boolean());
}

// A StrictValue taken before the move still reads the moved document, so handles must not point
// into the StrictDocument object itself.
TEST(StrictJSON, HandlesStayValidWhenTheDocumentMoves) {
  auto read = readStrictJSON(R"({"a":"b"})");
  ASSERT_TRUE(read.has_value());
  StrictValue v = read->document.root();
  StrictDocument moved = std::move(read->document);
  EXPECT_EQ(v.find("a")->text(), "b");
  EXPECT_EQ(moved.root().find("a")->text(), "b");
}

// Duplicate names are checked per object and are case-sensitive.
TEST(StrictJSON, AllowsTheSameNameInDifferentObjects) {
  EXPECT_TRUE(readStrictJSON(R"([{"a":1},{"a":2},{"b":{"a":3}}])").has_value());
  EXPECT_TRUE(readStrictJSON(R"({"a":1,"A":2})").has_value());
}

namespace {

struct Seen {
  std::vector<std::string> elements;  // kind and text of each element handed over
  std::vector<std::size_t> indexes;
  // For each call, the names of the root members already read when the element arrived.
  std::vector<std::vector<std::string>> namesBefore;
};

// Builds a reader for the member "data" that logs each element and returns keep(index); an element
// is kept only when that is true.
StrictListReader recorder(Seen& seen, std::function<bool(std::size_t)> keep) {
  return {"data", [&seen, keep](StrictValue element, std::size_t index, StrictValue root) {
            seen.elements.push_back(std::to_string(static_cast<int>(element.kind())) + ":" +
                                    std::string(element.text()));
            seen.indexes.push_back(index);
            std::vector<std::string> names;
            for (auto it = root.begin(); it != root.end(); ++it) names.emplace_back(it.key());
            // The root that is partly read must report a size that matches its iterated members.
            EXPECT_EQ(root.size(), names.size());
            seen.namesBefore.push_back(names);
            return keep(index);
          }};
}

}  // namespace

// Nothing is kept, so "data" ends up empty while the other members are still read in full.
TEST(StrictJSON, HandsOverTheElementsOfOneListAsTheyAreRead) {
  const std::string text =
      R"({"columns":["a"],"x":{"y":1},"data":[1,{"a":"\u00e9"},[3,[4]],"s\u00e9",null],"after":"\u00e9z"})";
  Seen seen;
  StrictListReader reader = recorder(seen, [](std::size_t) { return false; });
  auto read = readStrictJSON(text, &reader);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(seen.indexes, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // The number before the colon is the element's kind as an int, and arrays and objects show empty
  // text; the expected list pairs 2 with the number, 5 with the object, 4 with the array, 3 with
  // the string and 0 with null.
  EXPECT_EQ(seen.elements, (std::vector<std::string>{"2:1", "5:", "4:", "3:s\xC3\xA9", "0:"}));
  for (const auto& names : seen.namesBefore) {
    EXPECT_EQ(names, (std::vector<std::string>{"columns", "x"}));
  }
  StrictValue root = read->document.root();
  EXPECT_EQ(root.size(), 4u);
  EXPECT_EQ(root.find("data")->size(), 0u);
  EXPECT_TRUE(root.find("data")->begin() == root.find("data")->end());
  EXPECT_EQ(root.find("after")->text(), "\xC3\xA9z");
  EXPECT_EQ(root.find("x")->find("y")->text(), "1");
}

// Keeping the even indexes 0, 2 and 4 leaves "a", ["c"] and "e", in their order.
TEST(StrictJSON, KeepsTheElementsThatTheReaderAsksFor) {
  Seen seen;
  StrictListReader reader = recorder(seen, [](std::size_t i) { return i % 2 == 0; });
  auto read = readStrictJSON(R"({"data":["a","b",["c"],"d","e"],"z":0})", &reader);
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> kept;
  StrictValue data = *read->document.root().find("data");
  for (StrictValue v : data) {
    kept.emplace_back(v.isArray() ? "list" : std::string(v.text()));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "list", "e"}));
  EXPECT_EQ(read->document.root().find("data")->size(), 3u);
  EXPECT_EQ(read->document.root().find("z")->text(), "0");
}

// Only a member named exactly "data" of a root object is handed over: not one that is nested,
// inside a root array or an object, and not "Data".
TEST(StrictJSON, HandsOverOnlyTheTopLevelList) {
  const std::vector<std::string> texts = {
      R"({"x":{"data":[1,2]}})",
      R"([{"data":[1,2]}])",
      R"({"data":{"a":[1]}})",
      R"({"Data":[1]})",
  };
  for (const std::string& text : texts) {
    Seen seen;
    StrictListReader reader = recorder(seen, [](std::size_t) { return false; });
    ASSERT_TRUE(readStrictJSON(text, &reader).has_value()) << text;
    EXPECT_TRUE(seen.indexes.empty()) << text;
  }
}

// The reader does not loosen any check: duplicate names inside an element, a repeated "data", a
// cut-short text and a stray bracket are all still refused.
TEST(StrictJSON, StillRefusesBadJSONAroundAListHandedOver) {
  const std::vector<std::string> texts = {
      R"({"data":[{"a":1,"a":2}]})",
      R"({"data":[1,2],"data":[3]})",
      R"({"data":[1,2],)",
      R"({"data":[1,2]] )",
  };
  for (const std::string& text : texts) {
    Seen seen;
    StrictListReader reader = recorder(seen, [](std::size_t) { return false; });
    EXPECT_FALSE(readStrictJSON(text, &reader).has_value()) << text;
  }
}

// Indexes restart at 0 for each list, and both reads log into one Seen. The first text logs 0,
// then nothing, then 0 and 1 before it fails cut short; the second logs 0 and 1, then nothing,
// then 0 before the repeated name fails it. That gives {0,0,1,0,1,0} whether the elements are kept
// or not.
TEST(StrictJSON, EachListOfARepeatedMemberBeginsItsCountAfresh) {
  for (bool keepAll : {false, true}) {
    Seen seen;
    StrictListReader reader = recorder(seen, [keepAll](std::size_t) { return keepAll; });
    EXPECT_FALSE(readStrictJSON(R"({"data":[""],"data":[],"data":[2,3)", &reader).has_value());
    EXPECT_FALSE(readStrictJSON(R"({"data":["a","b"],"data":[],"data":[2]})", &reader).has_value());
    EXPECT_EQ(seen.indexes, (std::vector<std::size_t>{0, 0, 1, 0, 1, 0})) << keepAll;
  }
}
