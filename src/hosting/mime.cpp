/*
 * Picks a Content-Type from a path's last suffix. mimeTypeFor cuts the extension off, folds its
 * case with lowerUnicode, searches the built-in table, then the map parsed from the system's file,
 * and falls back to application/octet-stream. The map's keys pass through the same folding, so
 * both sides of a lookup agree. The locale and the map are built on first use and shared by later
 * calls.
 */
#include "hosting/mime.h"

#include <array>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include "foundation/utf8.h"

namespace hosting {

namespace {

struct Entry {
  // `ext` holds the leading dot and is lower case, because mimeTypeFor compares it byte for byte
  // with a folded extension.
  std::string_view ext, type;
};

// The built-in table: it always wins over the system's registry.
constexpr std::array<Entry, 31> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
}};

constexpr const char* kRegistryFile = "/etc/mime.types";

using Registry = std::unordered_map<std::string, std::string>;

// Lines of "type ext ext ..."; "#" starts a comment. Keys get their leading
// dot and are lower-cased; the first line naming an extension wins.
Registry parseRegistry(std::istream& in) {
  Registry reg;
  std::string line;
  while (std::getline(in, line)) {
    // A line that is all comment becomes empty here and is then skipped for want of a type.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    // Text types get the charset that the built-in table gives its own: "text/x-c" is stored as
    // "text/x-c; charset=utf-8".
    if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
    while (fields >> ext) reg.try_emplace("." + lowerUnicode(ext), type);
  }
  return reg;
}

// Read on first use; function-local statics are initialised once even when
// many threads arrive together. A missing file leaves the registry empty.
const Registry& registry() {
  static const Registry reg = [] {
    std::ifstream in(kRegistryFile);
    return in ? parseRegistry(in) : Registry{};
  }();
  return reg;
}

locale_t utf8Locale() {
  // Null when the system lacks this locale; lowerUnicode then folds ASCII only. The process's
  // global locale plays no part.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// `len` must be a non-zero result of sequenceLength for the same `i`: nothing is checked here. The
// bytes C3 89 give (3 << 6) | 9 = U+00C9.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  // Through unsigned char first, or a byte above 0x7F would be sign-extended where char is signed.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The inverse of decode, with the shortest form for each range: U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9.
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

std::string lowerUnicode(std::string_view s) {
  const locale_t loc = utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII needs no locale, so ordinary extensions fold even when none could be loaded.
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = foundation::utf8::sequenceLength(s, i);
    // Copying one byte and moving on by one keeps a stray byte from swallowing the valid text
    // after it.
    if (len == 0 || loc == static_cast<locale_t>(nullptr)) {
      out += s[i];
      ++i;
      continue;
    }
    // The result can differ in length from the source (the three-byte Kelvin sign U+212A lowers to
    // "k"), so `i` advances by the source's `len`.
    const char32_t lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(decode(s, i, len)), loc));
    encode(out, lower);
    i += len;
  }
  return out;
}

// Scans back from the end and stops at a slash, so a dot in a folder's name does not count:
// "a.b/c" gives nothing, "x.tar.gz" gives ".gz" and ".profile" gives itself. The view points into
// `path` and lives no longer than its text.
std::string_view fileExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string mimeTypeFor(std::string_view path) {
  const std::string ext = lowerUnicode(fileExtension(path));
  for (const auto& e : kMimeTypes)
    if (e.ext == ext) return std::string(e.type);
  // The system's file is not read until an extension misses the table.
  if (!ext.empty()) {
    const Registry& reg = registry();
    if (auto it = reg.find(ext); it != reg.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace hosting
