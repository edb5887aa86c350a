// IP address literals: strict parsing and canonical text.
//
// `IPAddress::parse` accepts exactly an IPv4 literal (four decimal fields 0 to
// 255 without leading zeros) or an IPv6 literal in any text form of RFC 4291
// section 2.2 (hex in either case, at most one "::", an optional dotted IPv4
// tail). Zones ("%eth0"), brackets, blanks, ports and prefixes are refused.
// `toString` writes IPv4 in dotted decimal and IPv6 in RFC 5952 form, except
// that an IPv4-mapped address is written ::ffff:a.b.c.d (never glibc's
// ::1.2.3.4 form for other addresses: ::1.2.3.4 becomes ::102:304).
//
// Values are plain data; all functions are pure and thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

class IPAddress {
 public:
  // Parses a literal as described above; nothing on any other text.
  static std::optional<IPAddress> parse(std::string_view text);
  // An IPv4 address from its 32-bit value (first octet in the high byte).
  static IPAddress v4(std::uint32_t value);
  // An IPv6 address from its 16 bytes.
  static IPAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // True for an address parsed or made as IPv4 (not for ::ffff:a.b.c.d).
  bool is4() const { return is4_; }
  bool is6() const { return !is4_; }
  // True for an IPv6 address in ::ffff:0:0/96.
  bool is4In6() const;
  // The IPv4 address carried by an IPv4-mapped address; any other address unchanged.
  IPAddress unmap() const;
  // The IPv4 value; only meaningful when is4().
  std::uint32_t v4Value() const;
  // The 16 bytes of the IPv6 form (IPv4 addresses in their mapped form).
  const std::array<std::uint8_t, 16>& bytes16() const { return bytes_; }

  bool isUnspecified() const;       // 0.0.0.0, ::
  bool isLoopback() const;          // 127.0.0.0/8, ::1
  bool isMulticast() const;         // 224.0.0.0/4, ff00::/8
  bool isLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool isPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7

  // The canonical text (see above).
  std::string toString() const;

  // Orders IPv4 before IPv6, then by value.
  std::strong_ordering operator<=>(const IPAddress& other) const;
  bool operator==(const IPAddress& other) const = default;

 private:
  IPAddress() = default;
  bool is4_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 kept in mapped form: ::ffff:a.b.c.d
};

}  // namespace ombrel
