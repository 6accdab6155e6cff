/*
 * Escapes text byte by byte, so a multi-byte UTF-8 character becomes several "%XX" groups. A "%"
 * in the input is escaped too unless the caller keeps it, so encoding twice changes the result.
 */
#include "platform/http/percent_encoding.h"

#include "platform/text/hex.h"

namespace http {

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void appendPercentEncoded(std::string& out, std::string_view s, std::string_view alsoKept) {
  for (char c : s) {
    if (unreserved(c) || alsoKept.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    hex::append(out, u, hex::Case::Upper);
  }
}

std::string percentEncoded(std::string_view s, std::string_view alsoKept) {
  std::string out;
  // A lower bound: no byte shrinks, and an escaped one takes three.
  out.reserve(s.size());
  appendPercentEncoded(out, s, alsoKept);
  return out;
}

}  // namespace http
