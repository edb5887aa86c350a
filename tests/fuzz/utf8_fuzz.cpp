// UTF-8: decoding walks any bytes to their end; valid text re-encodes to the
// same bytes, and the rune count and case folding agree with the decoder.
#include "base/utf8.h"
#include "fuzz_common.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = fuzz::text(data, size);
  std::string encoded;
  std::size_t runes = 0;
  bool allValid = true;
  for (std::size_t pos = 0; pos < s.size();) {
    DecodedRune r = decodeUTF8(s, pos);
    fuzz::check(r.size >= 1 && r.size <= 4 && pos + r.size <= s.size(),
                "each step takes 1 to 4 bytes");
    allValid = allValid && r.valid;
    if (r.valid) appendUTF8(encoded, r.rune);
    pos += r.size;
    ++runes;
  }
  fuzz::check(validUTF8(s) == allValid, "validUTF8 agrees with the decoder");
  fuzz::check(countRunes(s) == runes, "countRunes agrees with the decoder");
  if (allValid) fuzz::check(encoded == s, "valid text re-encodes to the same bytes");
  const std::string lower = toLowerUTF8(s);
  if (allValid) fuzz::check(validUTF8(lower), "lower-casing valid text keeps it valid");
  const std::string_view trimmed = trimWhiteSpace(s);
  fuzz::check(trimmed.size() <= s.size(), "trimming never grows");
  return 0;
}
