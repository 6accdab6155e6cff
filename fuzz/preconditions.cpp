// The conditional-request evaluator and the HTTP-date reader it relies on.
// Outcomes keep to their rules (304 only for reads, a range only when one was
// asked for and the preconditions passed); dates read back as they were
// written. Input lines: the method, the modification time in Unix seconds
// (empty: none), the entity tag, then "Name: value" request fields.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/file_responder.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::int64_t unix(system_clock::time_point t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method(fuzz::takeLine(in));
  std::string_view modLine = fuzz::takeLine(in);
  std::optional<system_clock::time_point> mod;
  // Up to 2262, the last year that system_clock (nanoseconds in 64 bits) holds.
  if (!modLine.empty()) mod = system_clock::time_point(seconds(std::min(fuzz::number(modLine), 9223372036LL)));
  std::string etag(fuzz::takeLine(in));

  http::Headers h;
  while (!in.empty()) {
    std::string_view line = fuzz::takeLine(in);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    h.add(line.substr(0, colon), value);
  }

  auto r = http::checkPreconditions(method, h, mod, etag);
  if (r.outcome == http::Precondition::NotModified) FUZZ_CHECK(method == "GET" || method == "HEAD");
  if (r.useRange) {
    FUZZ_CHECK(r.outcome == http::Precondition::Proceed);
    FUZZ_CHECK(!h.get("Range").value_or("").empty());
  }
  if (!h.has("If-Match") && !h.has("If-None-Match") && !h.has("If-Modified-Since") && !h.has("If-Unmodified-Since"))
    FUZZ_CHECK(r.outcome == http::Precondition::Proceed);

  // Every date reads back as the time it was written from, and every date
  // that reads writes out as a date that reads the same.
  if (mod) {
    auto back = http::parseHttpDate(http::formatHttpDate(*mod));
    FUZZ_CHECK(back && unix(*back) == unix(*mod));
  }
  for (const auto& [name, value] : h.fields()) {
    if (auto t = http::parseHttpDate(value)) {
      auto again = http::parseHttpDate(http::formatHttpDate(*t));
      FUZZ_CHECK(again && unix(*again) == unix(*t));
    }
  }
  return 0;
}
