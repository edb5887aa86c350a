#include "base/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ombrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    DecodedRune r = decodeUTF8(s, pos);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      appendUnicodeEscape(out, r.rune);
    } else {
      out.append(s.substr(pos, r.size));
    }
    pos += r.size;
  }
  out += '"';
}

void newline(std::string& out, const JSONStyle& style, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent * depth), ' ');
}

// One member of an object being written.
using Member = std::pair<std::string_view, const json::value*>;

// One write: the style and a stack of members shared by every object of the
// write, so that sorting an object's members allocates nothing per object.
struct Writer {
  std::string& out;
  const JSONStyle& style;
  std::vector<Member> members;

  void value(const json::value& v, int depth);
  // Writes the members from `base` to the end of `members`, then drops them.
  void object(std::size_t base, int depth);
};

void Writer::value(const json::value& v, int depth) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_:
      appendJSONNumber(out, v.get_double());
      break;
    case json::kind::string:
      appendString(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      if (a.empty()) {
        out += ']';
        break;
      }
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ',';
        first = false;
        if (style.indent > 0) newline(out, style, depth + 1);
        value(e, depth + 1);
      }
      if (style.indent > 0) newline(out, style, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      std::size_t base = members.size();
      for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
      object(base, depth);
      break;
    }
  }
}

void Writer::object(std::size_t base, int depth) {
  out += '{';
  if (members.size() == base) {
    out += '}';
    return;
  }
  if (style.sortKeys) {
    auto begin = members.begin() + static_cast<std::ptrdiff_t>(base);
    auto byName = [](const Member& a, const Member& b) { return a.first < b.first; };
    if (!std::is_sorted(begin, members.end(), byName)) std::sort(begin, members.end(), byName);
  }
  // By index: nested objects grow `members` and may move it.
  for (std::size_t i = base; i < members.size(); ++i) {
    if (i != base) out += ',';
    if (style.indent > 0) newline(out, style, depth + 1);
    appendString(out, members[i].first);
    out += style.indent > 0 ? ": " : ":";
    value(*members[i].second, depth + 1);
  }
  members.resize(base);
  if (style.indent > 0) newline(out, style, depth);
  out += '}';
}

// The value of four hexadecimal digits at `pos`, or -1 when they are not there.
int hexUnit(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int unit = 0;
  for (char c : text.substr(pos, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// The text with every escape of a lone UTF-16 surrogate (a high half without
// a low half right after it, or a low half alone) written as \ufffd, which
// Boost.JSON would refuse; none when there is no such escape. Escapes are
// walked from each backslash, so an escaped backslash before "ud800" is
// passed over whole. Outside a string a backslash is a syntax error, which
// the rewrite keeps.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t pos = text.find('\\'); pos != std::string_view::npos;) {
    std::size_t next = pos + 2;
    if (next <= text.size() && text[pos + 1] == 'u') {
      const int unit = hexUnit(text, pos + 2);
      if (isSurrogate(unit)) {
        const int low =
            unit <= 0xDBFF && text.substr(pos + 6, 2) == "\\u" ? hexUnit(text, pos + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          next = pos + 12;
        } else {
          if (!out) out.emplace(text);
          out->replace(pos, 6, "\\ufffd");
          next = pos + 6;
        }
      }
    }
    pos = text.find('\\', next);
  }
  return out;
}

// Builds the value as Boost.JSON's own parser does, except that every number
// becomes a double read from its text by std::from_chars, which rounds to the
// nearest double; Boost.JSON 1.81's own conversion can miss it by a unit in
// the last place.
class LenientHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  LenientHandler(unsigned char* buffer, std::size_t size)
      : values(json::storage_ptr(), buffer, size) {}

  json::value_stack values;
  bool outOfRange = false;  // a number beyond the largest double was read

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    values.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    values.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    values.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    values.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    values.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    values.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Integers convert exactly or to the nearest double; "-0" is negative zero.
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    const bool negative = number_.empty() ? s.starts_with('-') : number_.starts_with('-');
    number_.clear();
    values.push_double(i == 0 && negative ? -0.0 : static_cast<double>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    values.push_double(static_cast<double>(u));
    return true;
  }
  bool on_double(double approximate, json::string_view s, json::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    double d = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), d);
    if (read.ec == std::errc::result_out_of_range) {
      // Below the smallest double the nearest one is zero; above the largest
      // there is none.
      if (!(std::fabs(approximate) < 1)) {
        outOfRange = true;
        ec = json::error::exponent_overflow;
        return false;
      }
      d = text.starts_with('-') ? -0.0 : 0.0;
    }
    number_.clear();
    values.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    values.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    values.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::string number_;  // a number handed over in parts, joined
};

}  // namespace

void appendJSONNumber(std::string& out, double number) {
  if (!std::isfinite(number)) {
    // JSON has no text for these; the documents never hold them.
    out += "null";
    return;
  }
  char buf[64];
  double magnitude = std::fabs(number);
  std::to_chars_result r;
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
    std::string text(buf, r.ptr);
    // Two-digit negative exponents lose their leading zero (1e-07 becomes 1e-7).
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendJSON(std::string& out, const json::value& value, JSONStyle style) {
  Writer writer{out, style, {}};
  writer.members.reserve(64);
  writer.value(value, 0);
}

void appendJSONObject(std::string& out, const json::object& object,
                      std::initializer_list<std::pair<std::string_view, const json::value*>> extra,
                      JSONStyle style) {
  Writer writer{out, style, {}};
  writer.members.reserve(64);
  for (const auto& kv : object) {
    bool replaced = std::ranges::any_of(extra, [&](const auto& e) { return e.first == kv.key(); });
    if (!replaced) writer.members.emplace_back(kv.key(), &kv.value());
  }
  for (const auto& e : extra) writer.members.emplace_back(e.first, e.second);
  writer.object(0, 0);
}

std::string writeJSON(const json::value& value, JSONStyle style) {
  std::string out;
  appendJSON(out, value, style);
  return out;
}

Result<json::value> parseJSON(std::string_view text) {
  const std::optional<std::string> replaced = withLoneSurrogatesReplaced(text);
  if (replaced) text = *replaced;
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxJSONDepth;
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<LenientHandler> parser(options, buffer, sizeof buffer);
  parser.handler().values.reset();
  json::error_code ec;
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().outOfRange) return fail(Error("number out of range"));
  if (!ec && read < text.size()) ec = json::error::extra_data;
  if (ec) return fail(Error(ec.message()));
  return parser.handler().values.release();
}

namespace {

std::string validText(std::string_view text) {
  std::string valid;
  valid.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune r = decodeUTF8(text, pos);
    appendUTF8(valid, r.valid ? r.rune : char32_t{0xFFFD});
    pos += r.size;
  }
  return valid;
}

// A copy of a scalar, or an empty container of the same kind (its elements
// are the caller's to fill).
json::value cloneShallow(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::string: {
      std::string_view text = value.get_string();
      if (validUTF8(text)) return value;
      return json::string(validText(text));
    }
    case json::kind::array: {
      json::array a;
      a.reserve(value.get_array().size());
      return a;
    }
    case json::kind::object:
      return json::object(value.get_object().size());
    default:
      return value;
  }
}

}  // namespace

json::value cloneJSON(const json::value& value) {
  // Without recursion: a Pi-hole answer may nest as deep as the reader reads,
  // deeper than a thread's stack would take.
  struct Pending {
    const json::value* source;
    json::value* copy;  // an empty container of the source's kind
  };
  json::value root = cloneShallow(value);
  std::vector<Pending> pending;
  if (value.is_structured()) pending.push_back({&value, &root});
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    if (next.source->is_array()) {
      json::array& copy = next.copy->get_array();
      for (const auto& element : next.source->get_array()) copy.push_back(cloneShallow(element));
      // Every element is in place, so their addresses no longer move.
      const json::array& source = next.source->get_array();
      for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].is_structured()) pending.push_back({&source[i], &copy[i]});
      }
      continue;
    }
    const json::object& source = next.source->get_object();
    json::object& copy = next.copy->get_object();
    bool namesValid = true;
    for (const auto& kv : source) namesValid = namesValid && validUTF8(kv.key());
    // A name repaired into another member's name: the later member wins.
    std::vector<std::pair<std::string, const json::value*>> members;
    members.reserve(source.size());
    for (const auto& kv : source) {
      members.emplace_back(namesValid ? std::string() : validText(kv.key()), &kv.value());
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::string_view name = namesValid ? std::string_view(source.begin()[i].key())
                                         : std::string_view(members[i].first);
      copy.insert_or_assign(name, cloneShallow(*members[i].second));
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!members[i].second->is_structured()) continue;
      std::string_view name = namesValid ? std::string_view(source.begin()[i].key())
                                         : std::string_view(members[i].first);
      // Only the member that won its name is copied into.
      bool later = false;
      for (std::size_t j = i + 1; !namesValid && j < members.size(); ++j) {
        later = later || members[j].first == name;
      }
      if (!later) pending.push_back({members[i].second, copy.if_contains(name)});
    }
  }
  return root;
}

std::string quoteGo(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedRune r = decodeUTF8(text, pos);
    if (!r.valid) {
      out += "\\x";
      auto c = static_cast<unsigned char>(text[pos]);
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      pos += r.size;
      continue;
    }
    char32_t c = r.rune;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (unicode::isPrint(c)) {
      out.append(text.substr(pos, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
          }
      }
    }
    pos += r.size;
  }
  out += '"';
  return out;
}

double unixSecondsMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

const json::array& asArray(const json::value& value) {
  static const json::array empty;
  return value.is_array() ? value.get_array() : empty;
}

const json::object& asObject(const json::value& value) {
  static const json::object empty;
  return value.is_object() ? value.get_object() : empty;
}

}  // namespace ombrel
