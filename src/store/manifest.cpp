/*
 * Reads a JSON manifest of paths and SHA-256 hashes into a Manifest keyed by sanitized path, and
 * writes the JSON answer that lists files with hash and size. Parsing is all or nothing: the first
 * bad member ends it with a message that names the path as it was sent.
 */
#include "store/manifest.h"

#include <boost/json/value.hpp>

#include "foundation/http_util.h"
#include "store/path_set.h"
#include "store/paths.h"

namespace store {

namespace {

constexpr std::string_view kPrefix = "invalid manifest: ";

// Upper-case digits are refused, so a hash has one spelling and can be compared as plain text.
bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::unexpected<std::string> fault(std::string_view path, std::string_view reason) {
  return std::unexpected(std::string(kPrefix) + std::string(path) + ": " + std::string(reason));
}

}  // namespace

std::expected<Manifest, std::string> parseManifest(std::string_view json) {
  auto value = foundation::parseJSON(json);
  if (!value) return std::unexpected(std::string(kPrefix) + value.error());
  const boost::json::value* files = nullptr;
  if (value->is_object()) files = value->get_object().if_contains("files");
  // An empty "files" object passes and gives an empty manifest; other top-level keys are ignored.
  if (files == nullptr || !files->is_object()) {
    return std::unexpected(std::string(kPrefix) + R"(expected {"files": {"<path>": "<sha256>", ...}})");
  }
  Manifest out;
  PathSet paths;
  for (const auto& member : files->get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    const auto* hex = member.value().if_string();
    if (hex == nullptr || !isSha256Hex(std::string_view(hex->data(), hex->size()))) {
      return fault(name, "not a SHA-256 (64 lower-case hex digits)");
    }
    std::string path = sanitizePath(name);
    if (path.empty()) return fault(name, "invalid path");
    // Checked on the sanitized path, as different keys may sanitize alike, and before the path is
    // moved from below.
    if (auto why = paths.add(path, name)) return fault(name, *why);
    out.emplace(std::move(path), std::string(hex->data(), hex->size()));
  }
  return out;
}

text::JsonWriter manifestAnswer(std::span<const ManifestFile> files) {
  text::JsonWriter w;
  w.beginObject().key("files").beginObject();
  for (const auto& f : files) {
    w.key(f.Path).beginObject().key("sha256").string(f.Sha256).key("size").integer(f.Size).endObject();
  }
  w.endObject().endObject();
  return w;
}

}  // namespace store
