/*
 * Parses addresses and CIDR ranges into a normal form, so that matching is a mask and a
 * comparison. IPv4-mapped addresses are reduced to IPv4 and host bits are cleared at parse time;
 * contains() relies on both. Lists are split on separators and go through the same single-range
 * parser.
 */
#include "platform/net/ip_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace net {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int addressBits(const IpAddress& a) { return a.v4 ? 32 : 128; }

// Clears every bit past `prefix`.
void mask(IpAddress& a, int prefix) {
  const int bytes = addressBits(a) / 8;
  for (int i = 0; i < bytes; ++i) {
    const int keep = prefix - i * 8;
    if (keep >= 8) continue;
    a.bytes[static_cast<std::size_t>(i)] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IpAddress> parseIpAddress(std::string_view s) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  IpAddress a;
  // IPv4 is tried first. It fills only the first 4 bytes and leaves the other 12 zero, which the
  // byte-by-byte equality depends on.
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    IpAddress v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
  }
  return a;
}

bool IpRange::contains(const IpAddress& a) const {
  if (a.v4 != base.v4) return false;
  IpAddress masked = a;
  mask(masked, prefix);
  return masked == base;
}

std::optional<IpRange> parseIpRange(std::string_view s) {
  const auto slash = s.find('/');
  auto addr = parseIpAddress(s.substr(0, slash));
  if (!addr) return std::nullopt;
  // A mapped address was written as IPv6: its prefix counts 96 bits more.
  const bool mapped = addr->v4 && s.substr(0, slash).find(':') != std::string_view::npos;
  IpRange r;
  r.base = *addr;
  r.prefix = addressBits(*addr);
  if (slash != std::string_view::npos) {
    const std::string_view digits = s.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix, 10);
    // The end check refuses trailing text such as "8x", and the digit limit refuses forms like
    // "0008".
    if (digits.empty() || digits.size() > 3 || ec != std::errc{} || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    if (mapped) {
      if (prefix < 96 || prefix > 128) return std::nullopt;
      prefix -= 96;
    }
    if (prefix < 0 || prefix > addressBits(*addr)) return std::nullopt;
    r.prefix = prefix;
  }
  // contains() compares a masked address with the base, so a base with host bits left in would
  // never match.
  mask(r.base, r.prefix);
  return r;
}

std::expected<std::vector<IpRange>, std::string> parseIpRanges(std::string_view list) {
  std::vector<IpRange> out;
  std::size_t i = 0;
  while (i < list.size()) {
    if (isSeparator(list[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < list.size() && !isSeparator(list[end])) ++end;
    const std::string_view entry = list.substr(i, end - i);
    auto r = parseIpRange(entry);
    // One bad entry fails the whole list, and the ranges read before it are discarded.
    if (!r) return std::unexpected(std::string(entry));
    out.push_back(*r);
    i = end;
  }
  return out;
}

// An empty list contains nothing.
bool inRanges(const std::vector<IpRange>& ranges, const IpAddress& a) {
  for (const auto& r : ranges)
    if (r.contains(a)) return true;
  return false;
}

}  // namespace net
