/*
 * Runs one character test twice, on the target as given and on a copy percent-decoded a single
 * time, and accepts only when both pass.
 */
#include "platform/http/local_path.h"

#include <string>

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape that is cut short or has a non-hex digit is copied as it stands: "%2" and "%zz"
    // come out unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool plainLocal(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  if (s.size() > 1 && (s[1] == '/' || s[1] == '\\')) return false;
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool isLocalPath(std::string_view target) { return plainLocal(target) && plainLocal(percentDecoded(target)); }

}  // namespace http
