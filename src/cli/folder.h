// The files of a folder that a deploy sends: every regular file below it
// (a link to a file counts as that file) except what is always left out
// (.git and .quorvel at any depth, the root's .quorvelignore) and what the
// root's .quorvelignore names.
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

struct FolderFiles {
  std::vector<LocalFile> Files;      // sorted by Path
  std::vector<std::string> Skipped;  // what was passed over and why, for the user
};

inline constexpr const char* kIgnoreFile = ".quorvelignore";

std::expected<FolderFiles, std::string> listFolder(const std::filesystem::path& root);

}  // namespace cli
