// The decision of a deploy, with no I/O: from the files sent, the stored set
// they replace and the set the rest is taken from, the new set, or why there
// is none. The deploy transaction fetches what this reads and stores what it
// decides.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "store/manifest.h"
#include "store/store_error.h"

namespace store {

// One file of a deploy's set.
struct DeployFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string ContentType;
  std::string Sha256;  // lower-case hex
  std::string Tmp;     // the staged file (or its place in the built tree); "" once moved, or when the file comes from the source version
};

// One stored file of a version, as its row has it.
struct StoredRow {
  std::int64_t Size = 0;
  std::string ContentType;
  std::string Sha256;  // "" when not known
};
// Stored path -> row.
using StoredRows = std::map<std::string, StoredRow>;

struct DeployPlanInput {
  std::span<const DeployFile> Sent;  // in the order received; a later file at the same path wins
  const StoredRows* Current = nullptr;  // the current version's rows (none for a new artifact)
  // Where files that are not sent come from: the current version's rows, or
  // the restored version's. Null means Current.
  const StoredRows* Source = nullptr;
  bool Restore = false;  // the new set is the whole of Source (Sent is empty)
  // The complete new set by hash: each of its paths that is not sent is
  // taken over from Source when the stored hash matches.
  const Manifest* Wanted = nullptr;
  std::int64_t MaxFiles = 0;
  std::int64_t QuotaUsed = 0;  // the owner's bytes now, the current set included
  std::int64_t QuotaLimit = 0;
};

// Where the bytes of a file of the new set come from.
enum class FileOrigin {
  Staged,     // the file sent
  TakenOver,  // the source version's file at the path
  // The file sent, whose bytes the current version already holds at the path
  // (same hash and size): linked from there when that file exists.
  SameAsCurrent,
};

struct NewSet {
  std::vector<DeployFile> Files;     // the files sent, each path once in first-seen order, then those taken over
  std::vector<FileOrigin> Origins;   // one per file
  std::vector<std::string> Superseded;  // staged files of paths sent again later: not part of the set
  std::int64_t Uploaded = 0, Reused = 0, Removed = 0;
  std::int64_t Bytes = 0;         // the new set's size
  std::int64_t CurrentBytes = 0;  // the current set's size
};

// The new set, or Missing (paths of Wanted neither sent nor stored with that
// hash), TooManyFiles, PathConflict or Quota, checked in that order.
std::expected<NewSet, StoreError> planDeploy(const DeployPlanInput& in);

// Whether a new set is the current one: the same paths, each with the same
// known SHA-256. A deploy of it makes no new version.
bool sameAsCurrent(std::span<const DeployFile> next, const StoredRows& current);

}  // namespace store
