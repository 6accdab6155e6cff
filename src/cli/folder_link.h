// DIR/.quorvel: which artifact a folder was deployed to, on which service,
// so that the next deploy of the folder replaces the same artifact.
//   {"url": "<service URL>", "artifact": "<id>"}
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

inline constexpr const char* kFolderLinkFile = ".quorvel";

struct FolderLink {
  std::string URL;
  std::string Artifact;
};

// nullopt when the folder has no record or one that does not read as one.
std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir);
std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link);

}  // namespace cli
