// Unicode 17.0 character properties of single code points, from the tables
// that tools/gen_unicode_tables.mjs generates into unicode_tables.inc.
//
// Every function takes any char32_t: values above U+10FFFF and surrogates are
// category C, nothing else. Lookups are a binary search over sorted ranges
// with a fast path for ASCII. All functions are pure and thread-safe.
#pragma once

namespace ombrel::unicode {

// True for general category C: control (Cc), format (Cf), surrogate (Cs),
// private use (Co) and unassigned (Cn) code points, and above U+10FFFF.
bool isOther(char32_t c);

// True for general category L (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c);

// True for general category Nd (decimal digits of any script).
bool isDecimalDigit(char32_t c);

// True for the White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t c);

// True for letters, marks, numbers, punctuation, symbols and U+0020: what is
// neither category C nor a separator (category Z) other than the space.
bool isPrint(char32_t c);

// The simple lower-case mapping of `c` (one code point to one code point,
// U+0130 to U+0069); `c` itself when it has none.
char32_t toLower(char32_t c);

}  // namespace ombrel::unicode
