// The request-head checks on fields as a parser might hand them over. An
// accepted head must be framed one way only: at most one of a length and
// chunked coding, every length field saying the same number, no other coding,
// and a target whose path is clean. A refused one names a status the server
// knows, with the reason that status goes with.
// Input: the version (10 * major + minor) on the first line, the target on
// the second, then one "name:value" field a line; the head's size is the
// input's, against a small limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/http/request_head.h"

namespace {

constexpr std::size_t kLimit = 512;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The decimal value of `s`, which is digits alone (leading zeros allowed).
std::uint64_t decimal(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    FUZZ_CHECK(c >= '0' && c <= '9');
    auto d = static_cast<std::uint64_t>(c - '0');
    FUZZ_CHECK(v <= (UINT64_MAX - d) / 10);
    v = v * 10 + d;
  }
  return v;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkAccepted(const http::RequestFraming& f, std::string_view target, unsigned version,
                   const http::Headers& headers) {
  FUZZ_CHECK(version / 10 == 1);
  FUZZ_CHECK(!(f.contentLength && f.chunked));
  int hosts = 0, lengths = 0, codings = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (http::iequals(name, "Host")) {
      ++hosts;
    } else if (http::iequals(name, "Content-Length")) {
      ++lengths;
      FUZZ_CHECK(f.contentLength);
      FUZZ_CHECK(!trim(value).empty() && decimal(trim(value)) == *f.contentLength);
    } else if (http::iequals(name, "Transfer-Encoding")) {
      ++codings;
      FUZZ_CHECK(http::iequals(trim(value), "chunked"));
    } else if (http::iequals(name, "Expect")) {
      FUZZ_CHECK(http::iequals(trim(value), "100-continue"));
    }
  }
  FUZZ_CHECK(f.contentLength.has_value() == (lengths > 0));
  FUZZ_CHECK(f.chunked == (codings == 1) && codings <= 1);
  FUZZ_CHECK(!f.chunked || version >= 11);
  FUZZ_CHECK(hosts == 1 || (hosts == 0 && version < 11));
  FUZZ_CHECK(!f.expectContinue || (version >= 11 && (f.chunked || *f.contentLength > 0)));

  FUZZ_CHECK(inside(f.path, target) && inside(f.query, target));
  FUZZ_CHECK(f.path.find_first_of("?#") == std::string_view::npos);
  for (std::size_t i = 0; i < f.path.size(); ++i)
    if (f.path[i] == '%') {
      FUZZ_CHECK(i + 2 < f.path.size());
      for (char c : f.path.substr(i + 1, 2))
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
  FUZZ_CHECK(f.path.empty() || f.path.front() == '/' || f.path == "*");
}

void checkRefused(const http::Rejection& r, std::size_t size) {
  FUZZ_CHECK((r.status == 431) == (size > kLimit));
  std::string_view why = r.reason;
  switch (r.status) {
    case 400:
      FUZZ_CHECK(why.empty() || why == "conflicting body length" || why == "invalid Transfer-Encoding" ||
                 why == "too many Host headers" || why == "missing required Host header" ||
                 why == "malformed request target" || why == "invalid URL escape");
      break;
    case 501:
      FUZZ_CHECK(why == "unsupported transfer encoding");
      break;
    case 417:
    case 431:
    case 505:
      FUZZ_CHECK(why.empty());
      break;
    default:
      FUZZ_CHECK(!"unexpected status");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto version = static_cast<unsigned>(fuzz::number(fuzz::takeLine(in), 11) % 100);
  std::string target(fuzz::takeLine(in));
  http::Headers headers;
  while (!in.empty()) {
    std::string_view line = fuzz::takeLine(in);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(line.substr(0, colon), line.substr(colon + 1));
  }

  auto r = http::checkRequestHead(
      http::RequestHead{.target = target, .version = version, .headers = headers, .size = size}, kLimit);
  if (r) checkAccepted(*r, target, version, headers);
  else checkRefused(r.error(), size);
  return 0;
}
