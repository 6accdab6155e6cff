#include "cli/json_text.h"

#include <array>

#include "platform/text/hex.h"

namespace cli {

namespace {

// The bytes a JSON string cannot hold as they are: controls, '"' and '\'.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  out += '"';
  std::size_t i = 0;
  for (;;) {
    // Runs without anything to escape, the usual case, are copied whole.
    const std::size_t plain = i;
    while (i < n && !kEscaped[static_cast<unsigned char>(p[i])]) ++i;
    out.append(p + plain, i - plain);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i++]);
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        hex::append(out, c);
    }
  }
  out += '"';
}

}  // namespace cli
