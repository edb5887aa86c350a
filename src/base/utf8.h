// UTF-8 text: decoding, checking, encoding, counting, trimming and lower-casing.
//
// Bad input is read the way Go reads it: a byte that does not begin a
// well-formed sequence (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, a value above U+10FFFF, bytes F5 to FF) decodes
// as U+FFFD of length 1, so decoding always moves forward by at least one
// byte. A well-formed "EF BF BD" is a valid U+FFFD.
//
// All functions are pure, thread-safe and linear in the length of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // the code point, or U+FFFD where `valid` is false
  std::size_t size;  // bytes taken: 1 to 4; 1 for a bad byte; 0 at the end of the text
  bool valid;        // the bytes were a well-formed sequence
};

// Decodes the code point that begins at byte `pos` of `s`. At or past the end
// of `s`: {U+FFFD, 0, false}.
DecodedRune decodeUTF8(std::string_view s, std::size_t pos);

// True when all of `s` is well-formed UTF-8 (the empty text is).
bool validUTF8(std::string_view s);

// Appends the UTF-8 encoding of `rune`; a surrogate or a value above U+10FFFF
// is appended as U+FFFD.
void appendUTF8(std::string& out, char32_t rune);

// The number of code points in `s`, each bad byte counting as one.
std::size_t countRunes(std::string_view s);

// `s` without its leading and trailing White_Space characters; a bad byte is
// not white space. The result is a view into `s`.
std::string_view trimWhiteSpace(std::string_view s);

// `s` with each code point replaced by its simple lower-case mapping and each
// bad byte by U+FFFD.
std::string toLowerUTF8(std::string_view s);

}  // namespace ombrel
