// What a deploy sends: the folder's files against the artifact's manifest
// (GET /api/artifacts/{id}/manifest). A file goes when the artifact has no
// file at its path or one with another SHA-256; the rest the service takes
// over from the current version. The manifest sent lists the whole new set.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/folder.h"

namespace cli {

struct RemoteFile {
  std::string Path;
  std::string Sha256;  // empty when the service does not know it yet
  std::int64_t Size = 0;
};
// Sorted by path, each path once (by_path.h).
using RemoteManifest = std::vector<RemoteFile>;

// Reads {"files": {"<path>": {"sha256": "<hex>", "size": n}, ...}}.
std::expected<RemoteManifest, std::string> parseRemoteManifest(std::string_view json);

struct DeployPlan {
  std::vector<std::size_t> Send;  // indexes into the files, in their order
  std::uint64_t SendBytes = 0;
  std::size_t Reused = 0;   // files the service already holds
  std::size_t Removed = 0;  // the artifact's paths that the folder no longer has
};

// `hashes[i]` is the digest of `files[i]`.
DeployPlan planDeploy(std::span<const LocalFile> files, std::span<const std::string> hashes,
                      const RemoteManifest& remote);

// Every file of the folder: {"files": {"<path>": "<sha256>", ...}}.
std::string manifestJSON(std::span<const LocalFile> files, std::span<const std::string> hashes);

}  // namespace cli
