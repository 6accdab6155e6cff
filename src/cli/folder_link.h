// DIR/.quorvel: which artifact a folder was deployed to, on which service,
// so that the next deploy of the folder replaces the same artifact; and the
// files' hashes of that deploy with their stamps (folder.h), so that the next
// one hashes only what changed.
//   {"url": "<service URL>", "artifact": "<id>", "folder": {"device": D, "inode": I},
//    "hashes": {"<path>": ["<stamp>", "<sha256>"], ...}}
// The record travels with the folder's files (a copy, an archive, a
// template someone else made), so it names the folder it was written for:
// a record of another folder or another service is not followed.
#pragma once

#include <cstdint>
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

struct LocalFile;

// Which folder it is, wherever it is named from: its device and inode.
struct FolderIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& dir);

struct FolderLink {
  std::string URL;
  std::string Artifact;
  std::vector<RecordedFile> Files;  // sorted by path, each path once
  std::optional<FolderIdentity> Folder;  // absent in records of earlier versions

  // The file recorded at `path`, or null.
  const RecordedFile* find(std::string_view path) const;
};

enum class LinkTrust {
  Trusted,
  OtherService,  // written for another service
  OtherFolder,   // written for another folder: a copy, or it came with the files
  Unproven,      // without a folder: trusted only when a file's stamp shows it was written here
};

// Whether a deploy of the folder `here` (holding `files`) to the service at
// `url` may follow the record. A record without the folder's identity
// proves itself by a file whose stamp (size, times, inode) is the one it
// recorded: no copy and no unpacked archive has the same inodes and change
// times.
LinkTrust judgeFolderLink(const FolderLink& link, const std::optional<FolderIdentity>& here, std::string_view url,
                          const std::vector<LocalFile>& files);

// nullopt when the folder has no record or one that does not read as one.
std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir);
std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link);

}  // namespace cli
