/*
 * Table tests of the two decimal parsers. parseDecimalDigits takes only ASCII digits into an
 * unsigned 64-bit value. parseDecimalInt also takes one leading sign into a signed 64-bit value.
 * Any other text gives nothing, empty text included.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace ombrel {
namespace {

TEST(ParseDecimalDigits, ReadsDigitsOnlyUpTo64Bits) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"0080", 80},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},  // one beyond 64 bits
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  // The text is streamed with a failure so that the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(parseDecimalDigits(c.text), c.value) << c.text;
}

// 9223372036854775808 is refused bare but read after a minus, since INT64_MIN is one larger in
// size than INT64_MAX.
TEST(ParseDecimalInt, TakesOneSignAndTheSigned64BitRange) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"17", 17},
      {"+17", 17},
      {"-17", -17},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace ombrel
