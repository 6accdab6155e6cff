/*
 * Finds the length of a valid UTF-8 sequence, and uses it to replace invalid bytes in a text with
 * U+FFFD.
 */
#include "foundation/utf8.h"

namespace foundation::utf8 {

std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The caller must keep i below s.size(), as the loop in sanitize() does.
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Narrowed after E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and after F4
  // to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character after it survives: E2 41 becomes U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace foundation::utf8
