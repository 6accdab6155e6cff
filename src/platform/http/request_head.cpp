/*
 * Decides from the parsed fields whether a request head is acceptable and turns an accepted one
 * into body framing plus a path and a query. One pass over the fields gathers counts and flags;
 * the verdicts follow in a fixed order, so a head with several faults gets the answer of the first
 * check that fails. An unparsable length is refused during the pass itself, ahead of the version
 * check. The target is split last.
 */
#include "platform/http/request_head.h"

#include <charconv>

#include "platform/http/trim.h"

namespace http {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      // An escape needs two characters after the "%": in "/a%2" the "%" is at 2 and the size is 4,
      // so 4 >= 4 refuses it before s[4] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

// 1*DIGIT that fits 64 bits, as the parser itself accepts a length.
std::optional<std::uint64_t> parseLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // from_chars stops at the first non-digit and still reports success, so "12x" would pass as 12
  // without this loop.
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // With only digits left, the failure is overflow: 18446744073709551616 is one too many for 64
  // bits.
  if (ec != std::errc{}) return std::nullopt;
  return n;
}

}  // namespace

std::expected<RequestFraming, Rejection> checkRequestHead(const RequestHead& head, std::size_t headLimit) {
  if (head.size > headLimit) return std::unexpected(kHeadTooLarge);
  // Folds the minor version for the rules below, so 1.2 is held to those of 1.1. The major version
  // is checked later on the unfolded number.
  const unsigned version = head.version >= 11 ? 11 : 10;

  RequestFraming out;
  int hostCount = 0, lengthCount = 0, codingCount = 0;
  std::string_view firstLength, coding;
  bool badLength = false, badExpect = false, wantsContinue = false;
  for (const auto& [name, value] : head.headers.fields()) {
    if (iequals(name, "Host")) {
      ++hostCount;
    } else if (iequals(name, "Content-Length")) {
      // Only plain repeats of the same number are tolerated.
      std::string_view v = trimBlanks(value, kOws);
      if (v.find(',') != std::string_view::npos) {
        badLength = true;
      } else if (auto n = parseLength(v)) {
        if (lengthCount == 0) out.contentLength = n;
      } else {
        return std::unexpected(kMalformedHead);
      }
      // Repeats are compared as text, not as numbers: "5" and "5" agree, while "5" and "05"
      // conflict.
      if (lengthCount++ == 0) firstLength = v;
      else if (v != firstLength) badLength = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      ++codingCount;
      coding = trimBlanks(value, kOws);
    } else if (iequals(name, "Expect")) {
      if (iequals(trimBlanks(value, kOws), "100-continue")) wantsContinue = version >= 11;
      else badExpect = true;
    }
  }

  if (head.version / 10 != 1) return std::unexpected(Rejection{505, {}});
  if (badLength || (lengthCount > 0 && codingCount > 0))
    return std::unexpected(Rejection{400, "conflicting body length"});
  // Tested before the coding's name, so a 1.0 request with any Transfer-Encoding gets 400 and not
  // 501.
  if (codingCount > 1 || (codingCount == 1 && version < 11))
    return std::unexpected(Rejection{400, "invalid Transfer-Encoding"});
  // The whole value must be "chunked"; a list such as "gzip, chunked" is refused too.
  if (codingCount == 1 && !iequals(coding, "chunked"))
    return std::unexpected(Rejection{501, "unsupported transfer encoding"});
  if (hostCount > 1) return std::unexpected(Rejection{400, "too many Host headers"});
  if (hostCount == 0 && version >= 11) return std::unexpected(Rejection{400, "missing required Host header"});
  if (badExpect) return std::unexpected(Rejection{417, {}});
  out.chunked = codingCount == 1;
  // Nothing to wait for when there is no body.
  out.expectContinue = wantsContinue && (out.chunked || out.contentLength.value_or(0) > 0);

  // The request target: origin form, absolute form, or "*".
  std::string_view target = head.target;
  if (!target.empty() && target.front() == '/') {
    // origin form
  } else if (target == "*") {
    // asterisk form: the path stays "*"
  } else if (auto p = target.find("://"); p != std::string_view::npos && p > 0) {
    auto rest = target.substr(p + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else {
    return std::unexpected(Rejection{400, "malformed request target"});
  }
  auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  // The first "?" has already split the target, so "/a#b?c" gives path "/a" and query "c". A "#"
  // inside the query stays there.
  if (auto hash = out.path.find('#'); hash != std::string_view::npos) out.path = out.path.substr(0, hash);
  if (!validEscapes(out.path)) return std::unexpected(Rejection{400, "invalid URL escape"});
  return out;
}

}  // namespace http
