/*
 * Parses IP literals into one 16-byte store and writes them back as canonical text. IPv4 addresses
 * are kept in IPv4-mapped form with `is4_` set, so `bytes16`, ordering and equality share one
 * layout while the flag keeps a parsed IPv4 apart from a parsed ::ffff:a.b.c.d. `parse` picks the
 * family by whether a colon appears, and `parseIPv6` hands a dotted tail to `parseIPv4`. The
 * predicates test the last four bytes as a 32-bit value for IPv4 and the raw bytes for IPv6.
 */
#include "base/ip.h"

#include <cstdio>

namespace ombrel {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal fields 0 to 255 without leading zeros, nothing else.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  std::uint32_t value = 0;
  int fields = 0;
  std::size_t i = 0;
  while (fields < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    std::size_t start = i;
    unsigned field = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      field = field * 10 + static_cast<unsigned>(s[i] - '0');
      // The test runs after the digit is added, so "256" fails on its third digit and any fourth
      // digit fails by position; `field` therefore never exceeds 2559.
      if (field > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    // "0" is accepted but "01" or "00" is refused.
    if (i - start > 1 && s[start] == '0') return std::nullopt;
    value = (value << 8) | field;
    ++fields;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 section 2.2 text forms: eight groups, "::" once, a dotted IPv4 tail.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int groups = 0;     // 16-bit groups written so far
  int ellipsis = -1;  // group index where "::" stands
  std::size_t i = 0;
  // A leading "::" is taken here because the loop only meets "::" after a group; "::" alone
  // returns all zero bytes.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    if (groups == 8) return std::nullopt;
    std::size_t start = i;
    unsigned group = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      if (i - start >= 4) return std::nullopt;
      group = group * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i == start) return std::nullopt;
    // The hex digits just scanned are also the first octet's decimal digits, so the tail is
    // reparsed from `start`; it needs two free group slots, hence the limit of six groups before
    // it.
    if (i < s.size() && s[i] == '.') {
      // A dotted IPv4 tail takes the place of the last two groups.
      if (groups > 6) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      out[groups * 2] = static_cast<std::uint8_t>(*v4 >> 24);
      out[groups * 2 + 1] = static_cast<std::uint8_t>(*v4 >> 16);
      out[groups * 2 + 2] = static_cast<std::uint8_t>(*v4 >> 8);
      out[groups * 2 + 3] = static_cast<std::uint8_t>(*v4);
      groups += 2;
      i = s.size();
      break;
    }
    out[groups * 2] = static_cast<std::uint8_t>(group >> 8);
    out[groups * 2 + 1] = static_cast<std::uint8_t>(group);
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    // The "::" is recorded at the count of groups already written, so "1::2" gives ellipsis 1 with
    // groups [1, 2].
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = groups;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (groups != 8) return std::nullopt;
    return out;
  }
  // "1:2:3::4:5:6:7:8" is refused here.
  if (groups == 8) return std::nullopt;  // "::" must stand for at least one group
  int tail = groups - ellipsis;
  int shift = 8 - groups;
  // Groups after "::" move to the end, highest first so overlapping slots are not overwritten. For
  // "1::2": tail 1, shift 6, group 1 moves to group 7, then groups 1 to 6 are zeroed.
  for (int g = ellipsis + tail - 1; g >= ellipsis; --g) {
    out[(g + shift) * 2] = out[g * 2];
    out[(g + shift) * 2 + 1] = out[g * 2 + 1];
  }
  for (int g = ellipsis; g < ellipsis + shift; ++g) {
    out[g * 2] = 0;
    out[g * 2 + 1] = 0;
  }
  return out;
}

std::string formatIPv4(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                v & 0xFF);
  return buf;
}

bool inPrefix4(std::uint32_t v, std::uint32_t net, int bits) {
  // Bits of zero are special-cased because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == net;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(text);
    if (!v4) return std::nullopt;
    return IPAddress::v4(*v4);
  }
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  return IPAddress::v6(*v6);
}

IPAddress IPAddress::v4(std::uint32_t value) {
  IPAddress a;
  a.is4_ = true;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  a.bytes_[12] = static_cast<std::uint8_t>(value >> 24);
  a.bytes_[13] = static_cast<std::uint8_t>(value >> 16);
  a.bytes_[14] = static_cast<std::uint8_t>(value >> 8);
  a.bytes_[15] = static_cast<std::uint8_t>(value);
  return a;
}

IPAddress IPAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddress a;
  a.bytes_ = bytes;
  return a;
}

bool IPAddress::is4In6() const {
  return !is4_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IPAddress IPAddress::unmap() const {
  // Only an address with `is4_` clear and the mapped prefix changes; an IPv4 address returns
  // unchanged.
  return is4In6() ? IPAddress::v4(v4Value()) : *this;
}

std::uint32_t IPAddress::v4Value() const {
  return (std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
         (std::uint32_t{bytes_[14]} << 8) | std::uint32_t{bytes_[15]};
}

bool IPAddress::isUnspecified() const {
  if (is4_) return v4Value() == 0;
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

bool IPAddress::isLoopback() const {
  if (is4_) return inPrefix4(v4Value(), 0x7F000000, 8);
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddress::isMulticast() const {
  if (is4_) return inPrefix4(v4Value(), 0xE0000000, 4);
  return bytes_[0] == 0xFF;
}

bool IPAddress::isLinkLocalUnicast() const {
  if (is4_) return inPrefix4(v4Value(), 0xA9FE0000, 16);
  return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

bool IPAddress::isPrivate() const {
  if (is4_) {
    std::uint32_t v = v4Value();
    return inPrefix4(v, 0x0A000000, 8) || inPrefix4(v, 0xAC100000, 12) ||
           inPrefix4(v, 0xC0A80000, 16);
  }
  return (bytes_[0] & 0xFE) == 0xFC;
}

std::string IPAddress::toString() const {
  if (is4_) return formatIPv4(v4Value());
  // Mapped addresses keep the dotted tail instead of the two hex groups the general path would
  // write.
  if (is4In6()) return "::ffff:" + formatIPv4(v4Value());
  std::array<unsigned, 8> groups;
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[g * 2]} << 8) | bytes_[g * 2 + 1];
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  // A lone zero group stays "0". For 2001:db8:0:0:1:0:0:1 both runs have length two, and only the
  // first becomes "::": 2001:db8::1:0:0:1.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    // No colon is added after "::", since `out` then ends with ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::strong_ordering IPAddress::operator<=>(const IPAddress& other) const {
  // With the family equal, comparing the bytes orders by value, because every IPv4 address shares
  // the same twelve-byte prefix.
  if (is4_ != other.is4_) return is4_ ? std::strong_ordering::less : std::strong_ordering::greater;
  return bytes_ <=> other.bytes_;
}

}  // namespace ombrel
