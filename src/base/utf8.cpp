/*
 * Decodes, validates and encodes UTF-8, with a few text helpers built on decodeUTF8. decodeUTF8
 * alone judges whether a sequence is well-formed. It turns each ill-formed byte into one
 * replacement character of size 1, so every loop over it advances. validUTF8 and countRunes skip
 * ASCII eight bytes at a time before falling back to decodeUTF8. trimWhiteSpace and toLowerUTF8
 * apply unicode.h properties to the decoded code points.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include "base/unicode.h"

namespace ombrel {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
// Size 1, so scanning resumes at the very next byte: a truncated "E2 82" yields two replacements.
constexpr DecodedRune kBadByte{kReplacementCharacter, 1, false};
// The top bit of each byte. A word ANDed with this is zero only when all eight bytes are ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The length of the run of ASCII bytes that begins at `pos`, checked eight
// bytes at a time since most of the text we read is ASCII.
std::size_t asciiRun(std::string_view s, std::size_t pos) {
  std::size_t i = pos;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // memcpy avoids an unaligned load. Byte order does not matter, since any set high bit ends the
    // run.
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - pos;
}

}  // namespace

DecodedRune decodeUTF8(std::string_view s, std::size_t pos) {
  // Size 0 at or past the end, so a caller must not keep looping on that result.
  if (pos >= s.size()) return {kReplacementCharacter, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t available = s.size() - pos;
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  // C0 and C1 could only encode values below 0x80.
  if (lead < 0xC2 || lead > 0xF4) return kBadByte;  // continuation, overlong C0/C1, F5 and up

  // The second byte's range rules out overlong forms (E0, F0), surrogates (ED)
  // and values above U+10FFFF (F4).
  std::size_t size = 4;
  // These defaults suit the 4-byte leads F0 to F4, which carry three payload bits.
  char32_t rune = lead & 0x07;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xE0) {
    size = 2;
    rune = lead & 0x1F;
  } else if (lead < 0xF0) {
    size = 3;
    rune = lead & 0x0F;
    // E0 80 80 would encode 0, so E0 requires at least A0.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 and higher would encode surrogates from U+D800.
    if (lead == 0xED) high = 0x9F;
  } else {
    if (lead == 0xF0) low = 0x90;
    // F4 90 and higher would exceed U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  }
  // Length is checked before reading p[1], so a truncated sequence reports only its lead as bad.
  if (available < size || p[1] < low || p[1] > high) return kBadByte;
  rune = (rune << 6) | (p[1] & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    // Even after good bytes, failure reports size 1, so the following bytes are examined again as
    // possible leads.
    if (!isContinuation(p[i])) return kBadByte;
    rune = (rune << 6) | (p[i] & 0x3F);
  }
  return {rune, size, true};
}

bool validUTF8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos += asciiRun(s, pos);
    if (pos == s.size()) break;
    const DecodedRune d = decodeUTF8(s, pos);
    if (!d.valid) return false;
    pos += d.size;
  }
  return true;
}

void appendUTF8(std::string& out, char32_t rune) {
  // Out-of-range values and surrogates are written as the replacement character.
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementCharacter;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    const char bytes[] = {static_cast<char>(0xC0 | (rune >> 6)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (rune < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (rune >> 12)),
                          static_cast<char>(0x80 | ((rune >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (rune >> 18)), static_cast<char>(0x80 | ((rune >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((rune >> 6) & 0x3F)), static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

std::size_t countRunes(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t ascii = asciiRun(s, pos);
    count += ascii;
    pos += ascii;
    if (pos == s.size()) break;
    // Each invalid byte counts as one code point, the same way decodeUTF8 steps over it.
    pos += decodeUTF8(s, pos).size;
    ++count;
  }
  return count;
}

std::string_view trimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = decodeUTF8(s, begin);
    // The front scan also stops at the first ill-formed byte.
    if (!d.valid || !unicode::isWhiteSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last code point begins at the last byte that is not a continuation
    // byte, at most four bytes back; it counts only when it is well-formed and
    // reaches exactly to `end`.
    std::size_t start = end - 1;
    // A lead byte sits at most three bytes before end - 1. The search never goes below begin, so
    // already-trimmed bytes are not read again.
    const std::size_t limit = end - begin >= 4 ? end - 4 : begin;
    while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    // Cutting at end keeps the decode from borrowing bytes past end.
    const DecodedRune d = decodeUTF8(s.substr(0, end), start);
    // A stray continuation byte at the end fails start + size == end, so trimming stops there.
    if (!d.valid || start + d.size != end || !unicode::isWhiteSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      // ASCII is folded inline, without decoding.
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b));
      ++pos;
      continue;
    }
    const DecodedRune d = decodeUTF8(s, pos);
    // Each invalid byte becomes an encoded replacement character, so the output may differ in
    // length from the input.
    appendUTF8(out, d.valid ? unicode::toLower(d.rune) : kReplacementCharacter);
    pos += d.size;
  }
  return out;
}

}  // namespace ombrel
