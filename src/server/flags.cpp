/*
 * Implements a Go-style command-line parser. The free functions turn text into booleans, 64-bit
 * integers and durations, and format durations back. FlagSet keeps each option as a typed target
 * pointer in a name-sorted map. parse copies the arguments into args_ and calls parseOne until it
 * reports that the options have ended, so args_ ends up holding the leftovers. Every user-facing
 * failure goes through the member fail, which writes the message and the usage before returning
 * the error; printDefaults walks the same map to produce the listing.
 */
#include "server/flags.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/json.h"

namespace ombrel {

namespace {

// These are the exact error texts the header documents; parseFlagInt passes them through
// unchanged.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

Error parseError() {
  return Error(std::string(kParseError));
}

// Setting bit 0x20 lowers ASCII capitals. Only characters that are already letters can land in a
// letter range this way, so the range comparisons made with it stay exact.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// True when the underscores of `s` stand only between digits or between a
// base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  // The sign is dropped first so that a prefix after it is still seen: "-0x_1" passes, because the
  // underscore follows the prefix.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    // Only a hex prefix lets a-f count as digits; in binary or octal they fall to the "anything
    // else" branch.
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore, as in "1_x", fails, and so does a doubled underscore
    // ("1__2"); a trailing underscore fails at the return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with an optional base prefix. An
// overflow is reported as soon as it happens, before later syntax errors.
Result<std::uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return fail(parseError());
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 picks the base. With b, o or x and at least one more character, the two-character
  // prefix is removed; otherwise only the 0 goes and the rest is octal. So "0" leaves nothing and
  // yields 0, "017" is 15, and "0x" alone fails on the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Any n at or above cutoff would overflow when multiplied by the base; for base 10 the cutoff is
  // 1844674407370955162.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters count as digits 10 to 35, so the single check against the base rejects both
      // non-hex letters and digits too large for it, such as '8' in octal.
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return fail(parseError());
    }
    if (d >= base) return fail(parseError());
    if (n >= cutoff) return fail(std::string(kRangeError));
    n *= base;
    std::uint64_t next = n + d;
    // This catches the addition wrapping after the multiply fit, such as 1844674407370955161 × 10
    // + 6 in base 10.
    if (next < n) return fail(std::string(kRangeError));
    n = next;
  }
  // Underscores are skipped while accumulating and checked on the whole text only afterwards, so a
  // misplaced underscore is reported only if the digits themselves parsed.
  if (underscores && !underscoreOK(whole)) return fail(parseError());
  return n;
}

// Go's unit table of durations, in nanoseconds.
std::uint64_t durationUnit(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnits{{
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, ns] : kUnits) {
    if (name == unit) return ns;
  }
  // Matching is exact and case-sensitive, so "S" or "sec" yield 0, which parseDuration treats as a
  // parse error.
  return 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Puts the last `prec` digits of v in front of `out` as a fraction: a point
// and the digits without trailing zeros, or nothing when they are all zero.
// Returns v / 10^prec.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int prec) {
  // `print` turns true at the first nonzero digit from the right, so trailing zeros are dropped
  // but inner zeros are kept. For example, v=1500 with prec=3 prepends ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void prependInt(std::string& out, std::uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

Error helpRequestedError() {
  return Error(kHelpRequestedKind, 0, "flag: help requested");
}

Result<bool> parseFlagBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return fail(parseError());
}

Result<std::int64_t> parseFlagInt(std::string_view text) {
  if (text.empty()) return fail(parseError());
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign was already stripped, so a second sign, as in "+-1", reaches parseMagnitude as a
  // non-digit and is a parse error.
  auto magnitude = parseMagnitude(digits);
  if (!magnitude) return fail(magnitude.error());
  // The sign is applied after an unsigned parse, so the negative side may reach 2^63 (the int64
  // minimum) while the positive side stops one below it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && *magnitude >= kLimit) return fail(std::string(kRangeError));
  if (negative && *magnitude > kLimit) return fail(std::string(kRangeError));
  // Negation in unsigned arithmetic: a magnitude of 2^63 gives the bit pattern of the int64
  // minimum without signed overflow.
  if (negative) return static_cast<std::int64_t>(~*magnitude + 1);
  return static_cast<std::int64_t>(*magnitude);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", also "-0" or "+0", is the only value accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  // An empty text, or a sign alone, fails here.
  if (s.empty()) return fail(parseError());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(parseError());

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The integer part is capped at 2^63 before any unit is applied, so an oversized number
      // fails at once instead of wrapping.
      if (whole > kLimit / 10) return fail(parseError());
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) return fail(parseError());
    }
    // pre and post record whether digits stood before and after the point. So "1.s" and ".5s"
    // pass, but ".s" fails.
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Digits of the fraction beyond what 63 bits hold only lose precision.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        // Once the fraction would pass 2^63, further digits are still consumed but ignored, which
        // keeps scale matched to the digits actually kept.
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return fail(parseError());

    // The unit runs up to the next digit or point, so "1h30m" yields "h" and then, on the next
    // pass, "30m".
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return fail(parseError());
    const std::uint64_t unit = durationUnit(s.substr(0, i));
    if (unit == 0) return fail(parseError());
    s.remove_prefix(i);

    // The product is checked before multiplying: 2562048h exceeds 2^63 ns because kLimit / 3.6e12
    // is 2562047.
    if (whole > kLimit / unit) return fail(parseError());
    whole *= unit;
    if (fraction > 0) {
      // The fraction is scaled in double. For "1.5h", the fraction is 5 and the scale is 10, so 5
      // × 3.6e12 / 10 = 1.8e12 ns is added to 3.6e12.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return fail(parseError());
    }
    total += whole;
    if (total > kLimit) return fail(parseError());
  }
  // A negative total may equal 2^63 and becomes the int64 minimum; only positive totals are held
  // to 2^63 - 1 below.
  if (negative) return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  if (total > kLimit - 1) return fail(parseError());
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // The magnitude is taken in unsigned arithmetic, so even the minimum nanoseconds value, whose
  // negation does not fit int64, formats.
  auto u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;

  std::string out;
  // Below one second a single unit is chosen and the fraction is printed in it: 1500000 ns takes
  // prec 6 and "ms", giving "1.5ms".
  if (u < 1'000'000'000) {
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    // From one second up, the nanoseconds become a nine-digit fraction of the seconds. Minutes and
    // hours are added only when nonzero, yet seconds always show: 5400 s gives "1h30m0s".
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::define(std::string_view name, Flag flag) {
  // insert_or_assign makes a second definition under the same name replace the first instead of
  // failing.
  flags_.insert_or_assign(std::string(name), std::move(flag));
}

// Each Var function writes the default into the target at once and keeps its text for
// printDefaults, which compares that text with the kind's zero text.
void FlagSet::boolVar(bool* target, std::string_view name, bool value, std::string_view usage) {
  *target = value;
  define(name, Flag{target, std::string(usage), value ? "true" : "false"});
}

void FlagSet::intVar(std::int64_t* target, std::string_view name, std::int64_t value,
                     std::string_view usage) {
  *target = value;
  define(name, Flag{target, std::string(usage), std::to_string(value)});
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  *target = value;
  define(name, Flag{target, std::string(usage), formatDuration(value)});
}

void FlagSet::stringVar(std::string* target, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *target = std::string(value);
  define(name, Flag{target, std::string(usage), std::string(value)});
}

void FlagSet::setUsage(std::function<void()> usage) {
  usage_ = std::move(usage);
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  output_ << "Usage of " << name_ << ":\n";
  printDefaults();
}

Error FlagSet::fail(std::string message) {
  output_ << message << '\n';
  usage();
  return Error(std::move(message));
}

Status FlagSet::parse(std::span<const std::string> arguments) {
  // args_ is replaced on each parse; parseOne pops consumed arguments off its front, so after the
  // loop it holds exactly the leftovers.
  args_.assign(arguments.begin(), arguments.end());
  for (;;) {
    auto consumed = parseOne();
    // ombrel::fail is qualified because the member fail, which writes to the output, would
    // otherwise hide it; here the message was already written.
    if (!consumed) return ombrel::fail(consumed.error());
    if (!*consumed) return {};
  }
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or any argument not starting with a dash ends the options and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    // The "--" terminator is removed before stopping, so only the arguments after it remain.
    if (s.size() == 2) {
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Forms such as "---x", "-=x" or "--=x" are syntax errors, reported while the argument is still
  // in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return ombrel::fail(fail(fmt::format("bad flag syntax: {}", s)));
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // The first "=" splits the name from the value, so "-a=b=c" gives name "a" and value "b=c"; the
  // search starts at 1 because a leading "=" was already rejected.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // "help" and "h" act as a help request only when no option of that name is defined, since the
    // map lookup comes first.
    if (name == "help" || name == "h") {
      usage();
      return ombrel::fail(helpRequestedError());
    }
    return ombrel::fail(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& flag = it->second;

  // A boolean never takes the next argument: "-v false" sets true and leaves "false" as a
  // leftover, which ends the options; only "-v=false" sets false.
  if (auto* target = std::get_if<bool*>(&flag.target)) {
    if (!hasValue) {
      **target = true;
      return true;
    }
    auto parsed = parseFlagBool(value);
    if (!parsed) {
      return ombrel::fail(fail(fmt::format("invalid boolean value {} for -{}: {}", quoteGo(value),
                                           name, parsed.error().text())));
    }
    **target = *parsed;
    return true;
  }

  // Other kinds take the following argument as their value even when it starts with a dash, so
  // "-bind -x" sets bind to "-x".
  if (!hasValue && !args_.empty()) {
    hasValue = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!hasValue) return ombrel::fail(fail(fmt::format("flag needs an argument: -{}", name)));

  // A string value is copied unchecked. The bool* alternative was handled above, so for it no
  // branch applies and success is returned.
  Status set = std::visit(
      [&](auto* target) -> Status {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *target = value;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto parsed = parseFlagInt(value);
          if (!parsed) return ombrel::fail(parsed.error());
          *target = *parsed;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          auto parsed = parseDuration(value);
          if (!parsed) return ombrel::fail(parsed.error());
          *target = *parsed;
        }
        return {};
      },
      flag.target);
  if (!set) {
    return ombrel::fail(fail(fmt::format("invalid value {} for flag -{}: {}", quoteGo(value), name,
                                         set.error().text())));
  }
  return true;
}

void FlagSet::printDefaults() const {
  // std::map iterates in name order, which gives the sorted listing.
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string_view kind;
    std::string_view zero;
    if (std::holds_alternative<bool*>(flag.target)) {
      zero = "false";
    } else if (std::holds_alternative<std::int64_t*>(flag.target)) {
      kind = "int";
      zero = "0";
    } else if (std::holds_alternative<std::chrono::nanoseconds*>(flag.target)) {
      kind = "duration";
      zero = "0s";
    } else {
      kind = "string";
    }
    if (!kind.empty()) {
      line += ' ';
      line += kind;
    }
    line += "\n    \t";
    line += flag.usage;
    // The default is compared as text with the kind's zero text; a string's zero is empty, so any
    // non-empty string default is shown, quoted.
    if (flag.defaultText != zero) {
      const bool text = std::holds_alternative<std::string*>(flag.target);
      line += fmt::format(" (default {})", text ? quoteGo(flag.defaultText) : flag.defaultText);
    }
    line += '\n';
    output_ << line;
  }
}

}  // namespace ombrel
