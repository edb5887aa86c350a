/*
 * Checks the UTF-8 helpers: decoding, encoding, validation, counting, trimming and lower-casing.
 * decodeUTF8 reads one sequence at a byte position and reports the code point, the bytes used and
 * whether they were well-formed. Bad input of any kind reads as U+FFFD over exactly one byte, and
 * counting and lower-casing both treat each bad byte as one code point. The encoder is checked by
 * a round trip over every code point. Trimming removes only White_Space code points and returns a
 * view into its input.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace ombrel;
using namespace std::string_literals;

namespace {

// The result expected when decoding bytes from position 0; size is in bytes, not code points.
struct DecodeCase {
  std::string bytes;
  char32_t rune;
  std::size_t size;
  bool valid;
  const char* why;
};

// Input and expected output for the text-to-text functions, trimWhiteSpace and toLowerUTF8.
struct TextCase {
  std::string input;
  std::string expected;
  const char* why;
};

}  // namespace

TEST(UTF8, DecodesWellFormedSequencesAndReadsBadOnesAsOneReplacementByte) {
  // Every bad case must report size 1, even where its bytes look like the start of a longer
  // sequence, so stepping by size resumes at the very next byte. The s suffix on the NUL case
  // keeps that byte, since a plain literal would stop before it.
  for (const DecodeCase& tc : std::initializer_list<DecodeCase>{
           {"A", 'A', 1, true, "ASCII"},
           {"\x00"s, 0, 1, true, "NUL is a character"},
           {"\x7F", 0x7F, 1, true, "the last one-byte form"},
           {"\xC2\x80", 0x80, 2, true, "the first two-byte form"},
           {"\xC3\xBC", 0xFC, 2, true, "u with diaeresis"},
           {"\xDF\xBF", 0x7FF, 2, true, "the last two-byte form"},
           {"\xE0\xA0\x80", 0x800, 3, true, "the first three-byte form"},
           {"\xE2\x82\xAC", 0x20AC, 3, true, "euro sign"},
           {"\xED\x9F\xBF", 0xD7FF, 3, true, "just below the surrogates"},
           {"\xEE\x80\x80", 0xE000, 3, true, "just above the surrogates"},
           {"\xEF\xBF\xBD", 0xFFFD, 3, true, "a well-formed replacement character"},
           {"\xEF\xBF\xBF", 0xFFFF, 3, true, "the last three-byte form"},
           {"\xF0\x90\x80\x80", 0x10000, 4, true, "the first four-byte form"},
           {"\xF0\x9F\x98\x80", 0x1F600, 4, true, "an emoji"},
           {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, "the last code point"},
           {"\x80", 0xFFFD, 1, false, "a lone continuation byte"},
           {"\xBF\x80", 0xFFFD, 1, false, "a continuation byte first"},
           {"\xC0\x80", 0xFFFD, 1, false, "overlong NUL"},
           {"\xC1\xBF", 0xFFFD, 1, false, "overlong DEL"},
           {"\xE0\x80\x80", 0xFFFD, 1, false, "overlong three-byte NUL"},
           {"\xE0\x9F\xBF", 0xFFFD, 1, false, "overlong U+07FF"},
           {"\xF0\x80\x80\x80", 0xFFFD, 1, false, "overlong four-byte NUL"},
           {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false, "overlong U+FFFF"},
           {"\xED\xA0\x80", 0xFFFD, 1, false, "the surrogate U+D800"},
           {"\xED\xBF\xBF", 0xFFFD, 1, false, "the surrogate U+DFFF"},
           {"\xF4\x90\x80\x80", 0xFFFD, 1, false, "U+110000 is above the last code point"},
           {"\xF5\x80\x80\x80", 0xFFFD, 1, false, "F5 never begins a sequence"},
           {"\xFF", 0xFFFD, 1, false, "FF never appears in UTF-8"},
           {"\xC3", 0xFFFD, 1, false, "a two-byte sequence cut after its lead"},
           {"\xE2\x82", 0xFFFD, 1, false, "a three-byte sequence cut short"},
           {"\xF0\x9F\x98", 0xFFFD, 1, false, "a four-byte sequence cut short"},
           {"\xC3\x41", 0xFFFD, 1, false, "a lead byte followed by ASCII"},
           {"\xE2\x82\x41", 0xFFFD, 1, false, "the third byte is not a continuation"},
           {"\xF0\x9F\x98\xC3", 0xFFFD, 1, false, "the fourth byte is not a continuation"},
       }) {
    const DecodedRune d = decodeUTF8(tc.bytes, 0);
    EXPECT_EQ(d.rune, tc.rune) << tc.why;
    EXPECT_EQ(d.size, tc.size) << tc.why;
    EXPECT_EQ(d.valid, tc.valid) << tc.why;
  }
}

TEST(UTF8, DecodesAtAPositionAndReportsTheEnd) {
  // Byte 0 is a, bytes 1 and 2 form one two-byte sequence, and bytes 3 and 4 are a three-byte
  // sequence cut by the end. Position 2 falls on a continuation byte.
  const std::string text = "a\xC3\xBC\xE2\x82";
  EXPECT_EQ(decodeUTF8(text, 1).rune, 0xFCu) << "the sequence that starts at byte 1";
  EXPECT_EQ(decodeUTF8(text, 2).size, 1u) << "inside a sequence: a bad byte";
  EXPECT_FALSE(decodeUTF8(text, 3).valid) << "the sequence is cut by the end of the text";
  // At or past the end, size 0 with valid false marks that nothing was read.
  const DecodedRune end = decodeUTF8(text, text.size());
  EXPECT_EQ(end.size, 0u) << "nothing is left at the end";
  EXPECT_FALSE(end.valid);
  EXPECT_EQ(decodeUTF8(text, text.size() + 5).size, 0u) << "past the end as at the end";
}

TEST(UTF8, EncodesEveryCodePointSoThatItDecodesBack) {
  // Each encoding must decode as valid with all its bytes and give back the code point. Surrogates
  // cannot be encoded, so they must come back as U+FFFD.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string bytes;
    appendUTF8(bytes, c);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    const DecodedRune d = decodeUTF8(bytes, 0);
    ASSERT_TRUE(d.valid) << "code point " << static_cast<unsigned>(c);
    ASSERT_EQ(d.size, bytes.size()) << "code point " << static_cast<unsigned>(c);
    ASSERT_EQ(d.rune, surrogate ? kReplacementCharacter : c)
        << "code point " << static_cast<unsigned>(c);
  }
  // appendUTF8 appends, so the leading x must survive.
  std::string out = "x";
  appendUTF8(out, 0x110000);
  EXPECT_EQ(out, "x\xEF\xBF\xBD") << "a value above U+10FFFF is written as U+FFFD";
}

TEST(UTF8, ValidatesWholeTexts) {
  // validUTF8 holds only when every byte belongs to a well-formed sequence, and the empty text is
  // valid. The bad bytes are placed right after eight and sixteen ASCII bytes, and at the very
  // end.
  for (const auto& [text, valid, why] :
       std::initializer_list<std::tuple<std::string, bool, const char*>>{
           {"", true, "the empty text"},
           {"plain ASCII text that is longer than eight bytes", true, "ASCII"},
           {"gr\xC3\xBC\xC3\x9F dich \xE4\xB8\xAD \xF0\x9F\x98\x80", true, "mixed widths"},
           {"\xEF\xBB\xBFhello", true, "a byte-order mark is well-formed"},
           {"abcdefgh\x80", false, "a bad byte after a full ASCII word"},
           {"abcdefghijklmnop\xC3", false, "a cut sequence at the very end"},
           {"\xED\xA0\x80", false, "an encoded surrogate"},
           {"\xC0\xAF", false, "an overlong slash"},
           {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
           {"ok\xFFok", false, "a byte that never appears in UTF-8"},
       }) {
    EXPECT_EQ(validUTF8(text), valid) << why;
  }
}

TEST(UTF8, CountsCodePointsWithEachBadByteAsOne) {
  // Counts the way decodeUTF8 steps: one per well-formed sequence, one per bad byte. A cut
  // three-byte prefix gives 2, and the encoded surrogate gives 3. The last case is 1 for the whole
  // emoji plus 3 for the cut one.
  for (const auto& [text, count, why] :
       std::initializer_list<std::tuple<std::string, std::size_t, const char*>>{
           {"", 0, "the empty text"},
           {"abc", 3, "ASCII"},
           {"0123456789abcdefg", 17, "ASCII over two words"},
           {"\xC3\xBC\xE4\xB8\xAD\xF0\x9F\x98\x80", 3, "one of each width"},
           {"a\x80"
            "b",
            3, "a lone continuation byte"},
           {"\xE2\x82", 2, "a cut sequence counts byte by byte"},
           {"\xED\xA0\x80", 3, "an encoded surrogate is three bad bytes"},
           {"\xF0\x9F\x98\x80\xF0\x9F\x98", 4, "a whole emoji, then three bytes of a cut one"},
       }) {
    EXPECT_EQ(countRunes(text), count) << why;
  }
}

TEST(UTF8, TrimsWhiteSpaceFromBothEndsOnly) {
  // Only White_Space code points from well-formed sequences are removed, so a lone 0x85 or 0xA0
  // byte stays. From the end, the code must find where the last sequence starts. In a, 0xE2, 0xC2,
  // 0x85, the last two bytes form next line and go, while the cut lead 0xE2 stays. Continuation
  // bytes with no lead before them also stay.
  for (const TextCase& tc : std::initializer_list<TextCase>{
           {"", "", "the empty text"},
           {" \t\n\v\f\r", "", "ASCII white space alone"},
           {"  a b  ", "a b", "inner space stays"},
           {"\xC2\x85"
            "x\xC2\xA0",
            "x", "next line and no-break space"},
           {"\xE3\x80\x80"
            "name\xE3\x80\x80",
            "name", "ideographic space"},
           {"\xE2\x80\xA8"
            "a\xE2\x80\xA9",
            "a", "line and paragraph separators"},
           {"\xE1\x9A\x80"
            "a\xE2\x80\xAF\xE2\x81\x9F",
            "a", "Ogham, narrow and medium spaces"},
           {"\xE2\x80\x80\xE2\x80\x8A"
            "a",
            "a", "the spaces U+2000 and U+200A"},
           {"\xE2\x80\x8B"
            "a\xE2\x80\x8B",
            "\xE2\x80\x8B"
            "a\xE2\x80\x8B",
            "zero-width space stays"},
           {"\xE1\xA0\x8E"
            "a",
            "\xE1\xA0\x8E"
            "a",
            "Mongolian vowel separator stays"},
           {"\xEF\xBB\xBF a", "\xEF\xBB\xBF a", "a byte-order mark stays"},
           {" \xA0 ", "\xA0", "a bad byte is not white space"},
           {" \x85", "\x85", "a lone 0x85 byte is not next line"},
           {"a\x80\xC2\xA0", "a\x80", "trailing no-break space after a stray continuation byte"},
           {"a\xE2\xC2\x85", "a\xE2", "a cut lead byte before a trailing next line"},
           {"x\x80\x80\x80\x80", "x\x80\x80\x80\x80", "continuation bytes at the end are kept"},
           {"\xC2\xA0\xC2\xA0", "", "white space only, of two bytes each"},
       }) {
    EXPECT_EQ(trimWhiteSpace(tc.input), tc.expected) << tc.why;
  }
}

TEST(UTF8, TrimReturnsAViewIntoTheInput) {
  // The result views text itself. Two leading blanks put data() two bytes in, and "value" is 5
  // bytes long. The view is usable only while text lives.
  const std::string text = "  value ";
  const std::string_view trimmed = trimWhiteSpace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 5u);
}

TEST(UTF8, LowerCasesEachCodePointAndReplacesBadBytes) {
  // Each code point is lowered by the simple mapping, so the byte length can change: A with stroke
  // grows from two bytes to three, and the Kelvin sign shrinks to one. Each bad byte becomes its
  // own three-byte U+FFFD, so the three-byte encoded surrogate gives nine bytes.
  for (const TextCase& tc : std::initializer_list<TextCase>{
           {"", "", "the empty text"},
           {"Hello, World 42", "hello, world 42", "ASCII"},
           {"\xC3\x84RGER", "\xC3\xA4rger", "A with diaeresis"},
           {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83",
            "sigma stays medial at the end"},
           {"\xC4\xB0stanbul", "istanbul", "dotted capital I becomes plain i"},
           {"\xC8\xBA", "\xE2\xB1\xA5", "A with stroke grows by one byte"},
           {"\xE1\xBA\x9E", "\xC3\x9F", "capital sharp s"},
           {"\xE2\x84\xAA", "k", "Kelvin sign"},
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "Deseret, four bytes"},
           {"\xE4\xB8\xAD", "\xE4\xB8\xAD", "an ideograph stays"},
           {"A\xFF"
            "B",
            "a\xEF\xBF\xBD"
            "b",
            "a bad byte becomes U+FFFD"},
           {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "an encoded surrogate: three"},
           {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "a cut sequence: one per byte"},
           {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "a well-formed U+FFFD stays"},
       }) {
    EXPECT_EQ(toLowerUTF8(tc.input), tc.expected) << tc.why;
  }
}
