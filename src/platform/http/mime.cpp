#include "platform/http/mime.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/text/utf8.h"

namespace http {

namespace {

struct Entry {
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
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
    while (fields >> ext) reg.try_emplace("." + text::utf8::lower(ext), type);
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

}  // namespace

std::string_view fileExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

std::string_view mimeTypeFor(std::string_view path) {
  const std::string ext = text::utf8::lower(fileExtension(path));
  for (const auto& e : kMimeTypes)
    if (e.ext == ext) return e.type;
  if (!ext.empty()) {
    const Registry& reg = registry();
    if (auto it = reg.find(ext); it != reg.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace http
