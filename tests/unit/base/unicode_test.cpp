/*
 * Checks the code-point classifiers and the simple lower-case mapping against chosen code points,
 * each with a reason printed on failure. Sweeps over every code point from 0 to 0x10FFFF fix two
 * totals: 25 White_Space code points, and 1488 code points that toLower changes. Every changed
 * code point must map to a character that maps to itself. Values above 0x10FFFF are also given:
 * they count as Other, are neither letter nor printable, and come back from toLower unchanged.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace ombrel;

namespace {

// One expected answer of a yes/no classifier. why is printed on failure, since the bare number
// says little.
struct PropertyCase {
  char32_t c;
  bool expected;
  const char* why;
};

// expected is what toLower must return. It equals c where the code point has no mapping.
struct MappingCase {
  char32_t c;
  char32_t expected;
  const char* why;
};

// Prints U+ and at least four upper-case hex digits, so 0x41 gives U+0041 and 0x1F600 gives
// U+1F600. The widest value, 0xFFFFFFFF, needs ten characters plus the terminator, which fits in
// 16.
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The classifier is passed as a plain function pointer, so each unicode:: function goes in by
// name. EXPECT rather than ASSERT lets every case in a list report in one run.
void checkAll(bool (*property)(char32_t), std::initializer_list<PropertyCase> cases) {
  for (const PropertyCase& tc : cases) {
    EXPECT_EQ(property(tc.c), tc.expected) << hex(tc.c) << ": " << tc.why;
  }
}

}  // namespace

TEST(Unicode, CategoryOtherCoversControlFormatSurrogatePrivateUseAndUnassigned) {
  // isOther must cover all of category C, plus values that are no code point. Tab is true, so
  // white space is not excluded. The false cases sit at the edges of true ranges: 0x0020 follows
  // 0x001F, and 0x00A0 follows 0x009F.
  checkAll(unicode::isOther,
           {
               {0x0000, true, "NUL is Cc"},
               {0x0009, true, "tab is Cc although it is white space"},
               {0x001F, true, "unit separator is Cc"},
               {0x007F, true, "DEL is Cc"},
               {0x0085, true, "next line is Cc"},
               {0x009F, true, "the last C1 control is Cc"},
               {0x00AD, true, "soft hyphen is Cf"},
               {0x200B, true, "zero-width space is Cf"},
               {0x200E, true, "left-to-right mark is Cf"},
               {0xFEFF, true, "byte-order mark is Cf"},
               {0xE0001, true, "language tag is Cf"},
               {0xD800, true, "a high surrogate is Cs"},
               {0xDFFF, true, "a low surrogate is Cs"},
               {0xE000, true, "the first private-use code point is Co"},
               {0xF0000, true, "plane 15 is private use"},
               {0x0378, true, "U+0378 is unassigned"},
               {0xFFFE, true, "a noncharacter is unassigned"},
               {0x3347F, true, "just past CJK extension J is unassigned"},
               {0x10FFFF, true, "the last code point is a private-use noncharacter"},
               {0x110000, true, "above U+10FFFF is no character"},
               {0xFFFFFFFF, true, "the largest char32_t is no character"},
               {0x0020, false, "space is Zs"},
               {0x0041, false, "A is a letter"},
               {0x007E, false, "tilde is a symbol"},
               {0x00A0, false, "no-break space is Zs"},
               {0x00A1, false, "inverted exclamation mark is punctuation"},
               {0x0301, false, "combining acute accent is Mn"},
               {0x2028, false, "line separator is Zl"},
               {0xFFFD, false, "the replacement character is So"},
               {0x20C1, false, "the Saudi riyal sign is assigned in Unicode 17"},
               {0x1F600, false, "an emoji is So"},
           });
}

TEST(Unicode, LettersAreCategoryL) {
  // Every L subcategory counts, including Lt and Lm. Marks, Nl numbers, and the ASCII bytes that
  // border A to Z and a to z do not.
  checkAll(unicode::isLetter,
           {
               {'A', true, "ASCII upper case"},
               {'z', true, "ASCII lower case"},
               {0x00FC, true, "u with diaeresis"},
               {0x00AA, true, "feminine ordinal indicator is Lo"},
               {0x01C5, true, "Dz with caron is Lt"},
               {0x02B0, true, "modifier letter small h is Lm"},
               {0x0416, true, "Cyrillic Zhe"},
               {0x05D0, true, "Hebrew alef"},
               {0x4E2D, true, "a CJK ideograph"},
               {0x20000, true, "CJK extension B"},
               {0x323B0, true, "CJK extension J, new in Unicode 17"},
               {0x10940, true, "Sidetic, new in Unicode 17"},
               {'@', false, "at sign is punctuation"},
               {'[', false, "the byte after Z is punctuation"},
               {'`', false, "the byte before a is a symbol"},
               {'0', false, "a digit is not a letter"},
               {'_', false, "underscore is punctuation"},
               {0x00D7, false, "multiplication sign sits between letters but is Sm"},
               {0x0301, false, "combining acute accent is a mark"},
               {0x2160, false, "Roman numeral one is Nl"},
               {0x0378, false, "unassigned"},
               {0x110000, false, "above U+10FFFF"},
           });
}

TEST(Unicode, DecimalDigitsAreCategoryNd) {
  // Only Nd counts, in any script. No and Nl numbers are false, and so are the neighbours of each
  // run: '/' and ':' around ASCII, and 0x066A right after 0x0660 to 0x0669.
  checkAll(unicode::isDecimalDigit,
           {
               {'0', true, "ASCII zero"},
               {'9', true, "ASCII nine"},
               {0x0660, true, "Arabic-Indic zero"},
               {0x0669, true, "Arabic-Indic nine"},
               {0x06F0, true, "extended Arabic-Indic zero"},
               {0x0966, true, "Devanagari zero"},
               {0xFF10, true, "fullwidth zero"},
               {0x1D7CE, true, "mathematical bold zero"},
               {0x11DE0, true, "Tolong Siki zero, new in Unicode 17"},
               {'/', false, "the byte before 0"},
               {':', false, "the byte after 9"},
               {'a', false, "a letter"},
               {0x00B2, false, "superscript two is No"},
               {0x00BD, false, "one half is No"},
               {0x2160, false, "Roman numeral one is Nl"},
               {0x0669 + 1, false, "Arabic percent sign follows the digits"},
           });
}

TEST(Unicode, WhiteSpaceIsTheWhiteSpaceProperty) {
  // These 14 code points plus the 11 from U+2000 to U+200A make the 25 that the sweep below
  // expects.
  for (char32_t c : {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(unicode::isWhiteSpace(c)) << hex(c) << " has White_Space";
  }
  for (char32_t c = 0x2000; c <= 0x200A; ++c) {
    EXPECT_TRUE(unicode::isWhiteSpace(c)) << hex(c) << " is one of the spaces U+2000 to U+200A";
  }
  // White_Space is a property, not a category. It includes controls such as tab, yet leaves out
  // zero-width and format characters.
  checkAll(unicode::isWhiteSpace,
           {
               {0x0008, false, "backspace"},
               {0x000E, false, "shift out follows carriage return"},
               {0x001C, false, "file separator is not White_Space"},
               {0x001F, false, "unit separator is not White_Space"},
               {0x0021, false, "exclamation mark"},
               {0x0084, false, "the control before next line"},
               {0x200B, false, "zero-width space"},
               {0x180E, false, "Mongolian vowel separator lost White_Space in Unicode 6.3"},
               {0x2060, false, "word joiner"},
               {0xFEFF, false, "byte-order mark"},
               {0x3001, false, "ideographic comma"},
           });
  int count = 0;
  // Walks all 0x110000 code points, so a code point added to or dropped from isWhiteSpace changes
  // the total. The loop ends because 0x110000 still fits in char32_t.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += unicode::isWhiteSpace(c) ? 1 : 0;
  EXPECT_EQ(count, 25) << "White_Space has exactly the 25 code points listed above";
}

TEST(Unicode, PrintableIsNeitherOtherNorSeparatorExceptSpace) {
  // Printable means not category C and not a separator, with the ASCII space as the only separator
  // allowed. So no-break space, U+2000 and U+3000 are false, while ' ' is true.
  checkAll(unicode::isPrint, {
                                 {' ', true, "the ASCII space is printable"},
                                 {'a', true, "a letter"},
                                 {'~', true, "a symbol"},
                                 {0x00E9, true, "e with acute"},
                                 {0x0301, true, "a combining mark"},
                                 {0x00B2, true, "superscript two"},
                                 {0x20AC, true, "euro sign"},
                                 {0xFFFD, true, "the replacement character"},
                                 {0x1F600, true, "an emoji"},
                                 {0x0009, false, "tab"},
                                 {0x000A, false, "line feed"},
                                 {0x007F, false, "DEL"},
                                 {0x0085, false, "next line"},
                                 {0x00A0, false, "no-break space is a separator"},
                                 {0x00AD, false, "soft hyphen is a format character"},
                                 {0x1680, false, "Ogham space mark is a separator"},
                                 {0x2000, false, "en quad is a separator"},
                                 {0x2028, false, "line separator"},
                                 {0x2029, false, "paragraph separator"},
                                 {0x3000, false, "ideographic space"},
                                 {0x200B, false, "zero-width space is a format character"},
                                 {0xD800, false, "a surrogate"},
                                 {0xE000, false, "private use"},
                                 {0x0378, false, "unassigned"},
                                 {0x110000, false, "above U+10FFFF"},
                             });
}

TEST(Unicode, ToLowerIsTheSimpleLowerCaseMapping) {
  // The mapping is one code point to one. 0x0130 gives plain i, and capital sigma always gives
  // medial sigma. In the run from 0x0100 to 0x012F, even values map to the next odd value and odd
  // values stay. Code points without case return their input.
  for (const MappingCase& tc : std::initializer_list<MappingCase>{
           {'A', 'a', "ASCII upper case"},
           {'Z', 'z', "the last ASCII capital"},
           {'a', 'a', "lower case stays"},
           {'@', '@', "the byte before A"},
           {'[', '[', "the byte after Z"},
           {'1', '1', "a digit has no case"},
           {0x00C4, 0x00E4, "A with diaeresis"},
           {0x00D7, 0x00D7, "multiplication sign between the Latin-1 capitals"},
           {0x00DE, 0x00FE, "thorn"},
           {0x00DF, 0x00DF, "sharp s is already lower case"},
           {0x0100, 0x0101, "A with macron, the first of an alternating run"},
           {0x0101, 0x0101, "a with macron lies inside that run but is lower case"},
           {0x012E, 0x012F, "I with ogonek, the last of that run"},
           {0x0130, 0x0069, "capital I with dot above becomes plain i by the simple mapping"},
           {0x0131, 0x0131, "dotless i is lower case"},
           {0x0178, 0x00FF, "Y with diaeresis maps back into Latin-1"},
           {0x01C4, 0x01C6, "DZ with caron"},
           {0x01C5, 0x01C6, "the title-case Dz with caron"},
           {0x023A, 0x2C65, "A with stroke grows from two bytes to three"},
           {0x03A3, 0x03C3, "capital sigma becomes medial sigma"},
           {0x03C2, 0x03C2, "final sigma stays"},
           {0x0410, 0x0430, "Cyrillic A"},
           {0x0401, 0x0451, "Cyrillic Io"},
           {0x1E9E, 0x00DF, "capital sharp s"},
           {0x2126, 0x03C9, "ohm sign becomes omega"},
           {0x212A, 'k', "Kelvin sign becomes ASCII k"},
           {0xFF21, 0xFF41, "fullwidth A"},
           {0x10400, 0x10428, "Deseret long I"},
           {0x1E900, 0x1E922, "Adlam capital alif"},
           {0x4E2D, 0x4E2D, "an ideograph has no case"},
           {0x110000, 0x110000, "above U+10FFFF is returned unchanged"},
       }) {
    EXPECT_EQ(unicode::toLower(tc.c), tc.expected) << hex(tc.c) << ": " << tc.why;
  }
}

TEST(Unicode, ToLowerMapsEachCasedCodePointOnceAndToACharacter) {
  int mapped = 0;
  // Sweeps every code point. Each one that toLower changes must land on a code point isOther
  // refuses, so never a surrogate, private-use or unassigned value. Lowering that result again
  // must change nothing.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t lower = unicode::toLower(c);
    // Unchanged code points are neither counted nor checked.
    if (lower == c) continue;
    ++mapped;
    // ASSERT stops at the first bad mapping, so a broken table yields one failure rather than
    // hundreds.
    ASSERT_FALSE(unicode::isOther(lower)) << hex(c) << " maps to " << hex(lower);
    ASSERT_EQ(unicode::toLower(lower), lower)
        << hex(c) << " maps to " << hex(lower) << ", which is not lower case";
  }
  EXPECT_EQ(mapped, 1488) << "Unicode 17.0 gives 1488 code points a simple lower-case mapping";
}
