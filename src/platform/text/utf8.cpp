/*
 * Checks, repairs, lower-cases and trims UTF-8 text. sequenceLength alone decides what is valid,
 * and the other public functions walk the text by the lengths it returns. Where it gives 0,
 * sanitize and lower move on by one byte, while valid and trimSpace stop. decode and encode
 * convert to and from code points without any checks, so decode may only be given a length that
 * sequenceLength has accepted.
 */
#include "platform/text/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace text::utf8 {

namespace {

locale_t utf8Locale() {
  // Created on the first call and kept for the life of the process. The handle is null where the
  // system lacks this locale, and lower tests for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace


std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // The first byte can narrow this range. After E0 it starts at A0, because lower values would be
  // overlong; after ED it ends at 9F, because ED A0 begins the surrogates. F0 and F4 keep the
  // value between U+10000 and U+10FFFF in the same way.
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
  // Comes before any later byte is read; a sequence cut off by the end of `s` counts as invalid.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return len;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  const locale_t loc = utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = sequenceLength(s, i);
    // Without the locale the bytes of a longer sequence are copied one by one, so only ASCII
    // letters change.
    if (len == 0 || loc == static_cast<locale_t>(nullptr)) {
      out += s[i];
      ++i;
      continue;
    }
    const char32_t lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(decode(s, i, len)), loc));
    // The lower-case form may take more or fewer bytes than the original, so the reserved size is
    // only an estimate.
    encode(out, lower);
    i += len;
  }
  return out;
}

namespace {

// White space as Unicode defines it: the ASCII blanks, NEL, no-break space
// and the separators of category Z.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forward.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequenceLength(s, i);
    if (len == 0 || !isSpace(decode(s, i, len))) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = sequenceLength(s, start);
    // The sequence found must reach exactly to the end. For a space followed by a stray 0x80,
    // start lands on the space, whose length 1 is not 2, so trimming stops and both bytes stay.
    if (len != s.size() - start || !isSpace(decode(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace text::utf8
