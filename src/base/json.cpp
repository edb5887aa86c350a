#include "base/json.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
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

void appendValue(std::string& out, const json::value& v, const JSONStyle& style, int depth) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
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
        appendValue(out, e, style, depth + 1);
      }
      if (style.indent > 0) newline(out, style, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      if (o.empty()) {
        out += '}';
        break;
      }
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      if (style.sortKeys) {
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        if (style.indent > 0) newline(out, style, depth + 1);
        appendString(out, kv->key());
        out += style.indent > 0 ? ": " : ":";
        appendValue(out, kv->value(), style, depth + 1);
      }
      if (style.indent > 0) newline(out, style, depth);
      out += '}';
      break;
    }
  }
}

// Makes every number a double, as a reader without exact numbers would.
// Returns false for a number that no double holds (1e400 is read as infinity).
bool numbersToDouble(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (auto& e : v.get_array()) {
        if (!numbersToDouble(e)) return false;
      }
      break;
    case json::kind::object:
      for (auto& kv : v.get_object()) {
        if (!numbersToDouble(kv.value())) return false;
      }
      break;
    default:
      break;
  }
  return true;
}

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

std::string writeJSON(const json::value& value, JSONStyle style) {
  std::string out;
  appendValue(out, value, style, 0);
  return out;
}

Result<json::value> parseJSON(std::string_view text) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxJSONDepth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return fail(Error(ec.message()));
  if (!numbersToDouble(v)) return fail(Error("number out of range"));
  return v;
}

json::value cloneJSON(const json::value& value) {
  auto copy = parseJSON(writeJSON(value));
  return copy ? std::move(*copy) : json::value();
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
