// The files of a folder that a deploy sends: every regular file below it
// except what is always left out (.git and .quorvel at any depth, the root's
// .quorvelignore) and what the root's .quorvelignore names. A link to a file
// counts as that file when the file is in the folder and not left out: a
// link out of the folder (or into .git) would publish what the folder does
// not hold. Other links are passed over and named, with why.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace cli {

struct LocalFile {
  std::string Path;  // '/'-separated, relative to the folder: the stored path
  std::string Source;  // the file to read: the folder's path joined with Path
  std::uint64_t Size = 0;
  // Size, modification and change times and inode: when they are the same,
  // the content is taken to be, and its remembered hash is used.
  std::string Stamp;
};

struct SkippedEntry {
  std::string Path;
  std::string Reason;
  bool operator==(const SkippedEntry&) const = default;
};

struct FolderFiles {
  std::vector<LocalFile> Files;         // sorted by Path
  std::vector<SkippedEntry> Skipped;    // what was passed over and why, for the user; sorted by Path
};

inline constexpr const char* kIgnoreFile = ".quorvelignore";

std::expected<FolderFiles, std::string> listFolder(const std::filesystem::path& root);

}  // namespace cli
