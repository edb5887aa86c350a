// JSON values, the lenient reader and the one JSON writer of the program.
//
// Values are Boost.JSON values. `parseJSON` is the lenient ("classic") read
// used for the hosts file, Pi-hole answers, the demo fixture and deep copies:
// one value with only white space around it; every number as the double
// nearest to its text, so that the writer's text reads back to the very same
// double ("-0" is negative zero, a number below the smallest double is zero,
// one above the largest is refused); a repeated member name keeping its last
// value; bytes that are not UTF-8 kept as they are (the writer turns them into
// U+FFFD), and an escape of a lone UTF-16 surrogate (\ud800 without its low
// half, or a low half alone) read as U+FFFD; objects and lists nested up to
// kMaxJSONDepth deep.
//
// `writeJSON` is the writer of every document the program sends or saves:
// members in ascending byte order of their names (unless told otherwise),
// "<", ">", "&", U+2028 and U+2029 written as \u escapes, invalid UTF-8 as
// \ufffd, numbers as the shortest text that reads back to the same double
// (17 not 17.0, 1734567890.123), compact or indented by two spaces.
//
// All functions are pure and thread-safe.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ombrel {

namespace json = boost::json;

// The deepest nesting of objects and lists that `parseJSON` reads.
inline constexpr std::size_t kMaxJSONDepth = 10000;

struct JSONStyle {
  int indent = 0;        // spaces per level; 0 writes compact JSON
  bool sortKeys = true;  // false keeps each object's own member order
};

// Encodes `value`. Never fails: every Boost.JSON value has a text.
std::string writeJSON(const json::value& value, JSONStyle style = {});
// Appends the text of `value` to `out`, which the caller may have reserved.
void appendJSON(std::string& out, const json::value& value, JSONStyle style = {});
// Appends the text of `object` with the members of `extra` added, each one
// replacing a member of the same name; `object` itself is not changed.
void appendJSONObject(std::string& out, const json::object& object,
                      std::initializer_list<std::pair<std::string_view, const json::value*>> extra,
                      JSONStyle style = {});

// Reads one JSON value leniently (see above). The error text is the reader's own.
Result<json::value> parseJSON(std::string_view text);

// A deep copy, member by member, that reads back as the value's own text
// would: every number becomes a double, invalid UTF-8 becomes U+FFFD (in
// member names too). It shares nothing with `value` and has no depth limit.
json::value cloneJSON(const json::value& value);

// Appends the JSON text of one number, formatted as described above.
void appendJSONNumber(std::string& out, double number);

// `text` in double quotes with Go's escapes (the "%q" of the messages).
std::string quoteGo(std::string_view text);

// Unix time in seconds with a millisecond fraction: whole milliseconds since
// the epoch divided by 1000.
double unixSecondsMillis(std::chrono::system_clock::time_point t);

// The value as an array or object, or an empty one when it is of another type.
const json::array& asArray(const json::value& value);
const json::object& asObject(const json::value& value);

}  // namespace ombrel
