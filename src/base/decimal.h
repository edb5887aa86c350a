// Whole decimal numbers read from text, with std::from_chars: no locale, no
// white space, no base prefix, the whole text or nothing.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel {

// The value of one or more ASCII digits (leading zeros allowed); nothing for
// an empty text, any other character, or a value beyond 64 bits.
std::optional<std::uint64_t> parseDecimalDigits(std::string_view text);

// The value of an optional "+" or "-" followed by digits as above; nothing
// for any other text or a value outside the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

}  // namespace ombrel
