// The Cookie header reader: what it hands out is a well-formed cookie value,
// the list of every value agrees with the first, and a cookie written by
// formatSetCookie reads back as the value it holds.
// Input lines: a cookie name, a value to write, then the Cookie header.
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/cookies.h"

namespace {

bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string name(fuzz::takeLine(in));
  std::string value(fuzz::takeLine(in));
  std::string header(in);

  const auto first = http::cookieValue(header, name);
  if (first) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(header.find(name) != std::string::npos);
    for (unsigned char c : *first) FUZZ_CHECK(valueByte(c));
  }
  // Every value, in order: the first of them is the one cookieValue gives,
  // and a header sent twice gives them twice.
  http::Request req;
  req.headers.add("Cookie", header);
  const auto all = http::cookieValues(req, name);
  FUZZ_CHECK(all.empty() == !first.has_value());
  if (first) FUZZ_CHECK(all.front() == *first);
  for (const auto& v : all)
    for (unsigned char c : v) FUZZ_CHECK(valueByte(c));
  req.headers.add("cookie", header);
  FUZZ_CHECK(http::cookieValues(req, name).size() == 2 * all.size());

  // The name=value pair of a Set-Cookie line, sent back as a Cookie header
  // among other cookies.
  http::SetCookie sc;
  sc.name = name;
  sc.value = value;
  std::string line = http::formatSetCookie(sc);
  for (char c : line) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
  std::string pair = line.substr(0, line.find("; "));
  std::string cleanName = pair.substr(0, pair.find('='));
  if (cleanName.empty()) return 0;
  std::string cleanValue;
  for (char c : value)
    if (valueByte(static_cast<unsigned char>(c))) cleanValue += c;
  // Blanks at either end of an unquoted value are not part of it.
  bool quoted = pair.size() > cleanName.size() + 1 && pair[cleanName.size() + 1] == '"';
  if (!quoted) {
    while (!cleanValue.empty() && cleanValue.front() == ' ') cleanValue.erase(0, 1);
    while (!cleanValue.empty() && cleanValue.back() == ' ') cleanValue.pop_back();
  }
  auto back = http::cookieValue(cleanName + "y=1; " + pair + "; " + cleanName + "x=2", cleanName);
  FUZZ_CHECK(back && *back == cleanValue);
  return 0;
}
