// DIR/.quorvel: which artifact a folder was deployed to, on which service,
// so that the next deploy of the folder replaces the same artifact; and the
// files' hashes of that deploy with their stamps (folder.h), so that the next
// one hashes only what changed.
//   {"url": "<service URL>", "artifact": "<id>", "hashes": {"<path>": ["<stamp>", "<sha256>"], ...}}
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr const char* kFolderLinkFile = ".quorvel";

struct RecordedFile {
  std::string Path;
  std::string Stamp;
  std::string Sha256;
  bool operator==(const RecordedFile&) const = default;
};

struct FolderLink {
  std::string URL;
  std::string Artifact;
  std::vector<RecordedFile> Files;  // sorted by path, each path once

  // The file recorded at `path`, or null.
  const RecordedFile* find(std::string_view path) const;
};

// nullopt when the folder has no record or one that does not read as one.
std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir);
std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link);

}  // namespace cli
