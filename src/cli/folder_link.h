// DIR/.quorvel: which artifact a folder was deployed to, on which service,
// so that the next deploy of the folder replaces the same artifact; and the
// files' hashes of that deploy with their stamps (folder.h), so that the next
// one hashes only what changed.
//   {"url": "<service URL>", "artifact": "<id>", "hashes": {"<path>": ["<stamp>", "<sha256>"], ...}}
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace cli {

inline constexpr const char* kFolderLinkFile = ".quorvel";

struct FolderLink {
  std::string URL;
  std::string Artifact;
  std::map<std::string, std::pair<std::string, std::string>> Hashes;  // path -> (stamp, sha256)
};

// nullopt when the folder has no record or one that does not read as one.
std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir);
std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link);

}  // namespace cli
