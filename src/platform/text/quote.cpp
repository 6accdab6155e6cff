/*
 * Turns a byte string into double-quoted text that shows every character as itself or as an
 * escape. The loop in quoted takes one character at a time from decodeRune, then copies its bytes
 * if printable accepts it, or else writes an escape whose width depends on the code point. A byte
 * that starts no valid sequence is escaped alone and decoding resumes at the next byte, so bad
 * input never ends the loop early.
 */
#include "platform/text/quote.h"

#include <cstdint>
#include <cstdio>

namespace text {

namespace {

// Decodes one UTF-8 sequence at the front of `s`; returns its length, or 0
// when the bytes are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decodeRune(std::string_view s, char32_t& rune) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unasked, so `s` must not be empty; the loop in quoted sees to that.
  unsigned char c = b(0);
  std::size_t n;
  char32_t r, min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // An overlong form decodes to less than its length needs: C0 AF gives 0x2F, below the 0x80 of
  // two bytes.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

// Separators, format and private-use characters and other code points that
// a terminal would not show as a visible glyph.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF, are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  while (!s.empty()) {
    char32_t r = 0;
    std::size_t n = decodeRune(s, r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, n);
    s.remove_prefix(n);
    switch (r) {
      // Inside this switch, continue starts the next turn of the while loop, so the character is
      // not written a second time below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      out += bytes;
    } else if (r < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace text
