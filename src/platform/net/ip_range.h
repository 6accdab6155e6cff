// IP addresses and CIDR ranges, for the list of trusted front servers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are
// kept as the IPv4 address they carry, so both spellings compare equal.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

  // The canonical text (inet_ntop): "10.0.0.1", "2001:db8::1".
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A whole-string address: dotted IPv4 or IPv6 text, no brackets, no port, no zone.
std::optional<IpAddress> parseIpAddress(std::string_view s);

// An address and a prefix length; the bits past the prefix are zero.
struct IpRange {
  IpAddress base;
  int prefix = 0;  // 0-32 for IPv4, 0-128 for IPv6

  bool contains(const IpAddress& a) const;
};

// One address (a range of the whole length) or "address/prefix". Host bits
// set past the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8).
std::optional<IpRange> parseIpRange(std::string_view s);

// A list of ranges separated by commas and/or white space; empty text gives
// an empty list. The error names the first entry that does not parse.
std::expected<std::vector<IpRange>, std::string> parseIpRanges(std::string_view list);

bool inRanges(const std::vector<IpRange>& ranges, const IpAddress& a);

}  // namespace net
