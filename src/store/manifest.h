// Manifests: a deploy's list of the whole new file set by SHA-256,
//   {"files": {"<path>": "<sha256 hex>", ...}}
// and the answer that tells what an artifact holds,
//   {"files": {"<path>": {"sha256": "<hex>", "size": n}, ...}}
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/json.h"

namespace store {

// Stored path -> SHA-256 (64 lower-case hex digits).
using Manifest = std::map<std::string, std::string>;

// Reads a manifest. Paths pass the stored-path rules (sanitizePath) and may
// not collide after cleaning; members other than "files" are ignored. The
// error is the text of the 400 answer.
std::expected<Manifest, std::string> parseManifest(std::string_view json);

struct ManifestFile {
  std::string Path;
  std::string Sha256;
  std::int64_t Size = 0;
};

// The manifest answer, with the files in the order given.
text::JsonWriter manifestAnswer(std::span<const ManifestFile> files);

}  // namespace store
