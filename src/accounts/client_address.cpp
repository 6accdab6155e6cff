/*
 * Finds the one address a request counts under. The request overload gathers the X-Forwarded-For
 * values and passes them to the other overload, which flattens their lists into one sequence and
 * walks it from the right for as long as the hop reached is trusted. The string views point into
 * the caller's data and are used only during the call.
 */
#include "accounts/client_address.h"

#include <optional>

namespace accounts {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a.b.c.d", "a.b.c.d:port", "v6", "[v6]" or "[v6]:port".
std::optional<net::IpAddress> parseHop(std::string_view s) {
  if (s.starts_with('[')) {
    // For "[::1]:443", close is 4, so substr(1, 3) gives "::1".
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = s.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    return net::parseIpAddress(s.substr(1, close - 1));
  }
  if (auto a = net::parseIpAddress(s)) return a;
  // One colon: an IPv4 address with a port.
  const auto colon = s.find(':');
  // With a second colon this is no IPv4 address with a port, and cutting at the first colon could
  // make a wrong address of it.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto a = net::parseIpAddress(s.substr(0, colon));
  if (a && !a->v4) return std::nullopt;
  return a;
}

}  // namespace

std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<net::IpRange>& trusted) {
  auto hop = parseHop(peer);
  if (!hop) return std::string(peer);
  // An untrusted peer could write anything into the header, so its entries are not read.
  if (!net::inRanges(trusted, *hop)) return hop->text();

  std::vector<std::string_view> entries;
  for (std::string_view header : forwardedFor) {
    std::size_t start = 0;
    for (;;) {
      const auto comma = header.find(',', start);
      // For the last entry comma is npos, and substr cuts the oversized length to the end of the
      // header.
      const std::string_view entry = trim(header.substr(start, comma - start));
      if (!entry.empty()) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto next = parseHop(*it);
    if (!next) break;
    hop = next;
    if (!net::inRanges(trusted, *hop)) break;
  }
  return hop->text();
}

std::string clientAddress(const http::Request& req, const std::vector<net::IpRange>& trusted) {
  std::vector<std::string_view> forwardedFor;
  if (!trusted.empty()) {
    for (const auto& [k, v] : req.headers.fields())
      if (http::iequals(k, "X-Forwarded-For")) forwardedFor.emplace_back(v);
  }
  return clientAddress(req.remoteAddress, forwardedFor, trusted);
}

}  // namespace accounts
