#include "platform/http/percent_encoding.h"

namespace http {

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void appendPercentEncoded(std::string& out, std::string_view s, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (unreserved(c) || alsoKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
}

std::string percentEncoded(std::string_view s, std::string_view alsoKept) {
  std::string out;
  out.reserve(s.size());
  appendPercentEncoded(out, s, alsoKept);
  return out;
}

}  // namespace http
