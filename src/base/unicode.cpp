/*
 * Answers character-property questions with a binary search over sorted tables from
 * unicode_tables.inc, and handles ASCII inline. The property tables hold CodePointRange entries.
 * The lower-case table holds LowerCaseRun entries, where selected code points from first to last
 * map to their lower-case form by adding delta.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace ombrel::unicode {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct LowerCaseRun {
  char32_t first;
  char32_t last;
  // Signed, so a mapping may go downward.
  std::int32_t delta;
  // Only code points at a multiple of stride from first are mapped.
  std::uint8_t stride;
};

#include "base/unicode_tables.inc"

constexpr char32_t kMaxRune = 0x10FFFF;

// Returns the entry whose `first` is the largest not above `c`, or null.
template <typename Entry>
const Entry* lastStartingAtOrBefore(std::span<const Entry> table, char32_t c) {
  // upper_bound finds the first entry starting after c, and the entry before it is the only
  // candidate. The table must be sorted by first, and for inRanges its ranges must not overlap.
  auto it = std::upper_bound(table.begin(), table.end(), c,
                             [](char32_t value, const Entry& e) { return value < e.first; });
  if (it == table.begin()) return nullptr;
  return &*(it - 1);
}

bool inRanges(std::span<const CodePointRange> table, char32_t c) {
  const CodePointRange* r = lastStartingAtOrBefore(table, c);
  // c may lie in the gap between the candidate's last and the next entry's first.
  return r != nullptr && c <= r->last;
}

}  // namespace

bool isOther(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return c > kMaxRune || inRanges(kOtherRanges, c);
}

bool isLetter(char32_t c) {
  // OR-ing in 0x20 folds 'A'..'Z' onto 'a'..'z'. Neighbours such as '@' and '[' land outside the
  // range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return inRanges(kLetterRanges, c);
}

bool isDecimalDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return inRanges(kDecimalDigitRanges, c);
}

bool isWhiteSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return inRanges(kWhiteSpaceRanges, c);
}

bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (isOther(c)) return false;
  // The generator checks that category Z is exactly White_Space outside Cc,
  // and Cc was excluded above.
  return !isWhiteSpace(c);
}

char32_t toLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  const LowerCaseRun* run =
      lastStartingAtOrBefore(std::span<const LowerCaseRun>(kLowerCaseRuns), c);
  // With a run starting at 0x100 with stride 2, the code point 0x101 fails the modulo test and is
  // returned unchanged.
  if (run == nullptr || c > run->last || (c - run->first) % run->stride != 0) return c;
  // Signed arithmetic, so a negative delta subtracts.
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

}  // namespace ombrel::unicode
