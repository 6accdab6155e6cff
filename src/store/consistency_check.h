// Whether the rows and the data folder agree: each artifact's folder against
// its rows of `files`, each kept version's folder against its rows of
// `version_files`, and the folders that no row names. Sizes are compared,
// not contents. An operator runs it after a restore, where a dump and a copy
// of the folder taken one after the other can disagree.
//
// Kinds of problem, and what repair does with each:
//   "folder missing"        the artifact has recorded files and no folder        reported
//   "folder without row"    an artifact's folders with no artifact row, or a      removed
//                           version folder with no version row (the current
//                           version's number is reported only: it may hold the
//                           bytes the current rows describe)
//   "version tree missing"  a kept version with files and no folder              row deleted
//   "file missing"          a recorded file that is not a regular file on disk   reported
//   "file without row"      a file in a tree that no row records                 reported
//   "size differs"          recorded and actual sizes differ                     reported
//   "change in progress"    a deploy or upload of the artifact has not finished  not checked
// Details name paths inside the artifact only ("version 3: css/a.css").
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/pg.h"

namespace store {

inline constexpr std::string_view kFolderMissing = "folder missing";
inline constexpr std::string_view kFolderWithoutRow = "folder without row";
inline constexpr std::string_view kVersionTreeMissing = "version tree missing";
inline constexpr std::string_view kFileMissing = "file missing";
inline constexpr std::string_view kFileWithoutRow = "file without row";
inline constexpr std::string_view kSizeDiffers = "size differs";
inline constexpr std::string_view kChangeInProgress = "change in progress";

struct CheckProblem {
  std::string Artifact;  // the artifact's id (or the folder's name, when no row names it)
  std::string Kind;
  std::string Detail;
  // The version whose folder or row it concerns; 0 for the artifact folder.
  std::int64_t Version = 0;
  bool operator==(const CheckProblem&) const = default;
};

struct CheckReport {
  std::int64_t ArtifactsChecked = 0;
  std::vector<CheckProblem> Problems;  // what is wrong (after a repair: what is still wrong)
  std::vector<CheckProblem> Repaired;  // what a repair put right
};

// Stored path -> size in bytes.
using TreeSizes = std::map<std::string, std::int64_t>;

// One artifact as its rows and the disk have it.
struct ArtifactState {
  std::string ID;
  std::int64_t Current = 0;         // the row's version
  TreeSizes Files;                  // its rows of `files`
  std::optional<TreeSizes> Folder;  // DATA_DIR/artifacts/<id>, when it exists
  // Versions other than the current one that have a row: their rows of
  // `version_files`, and the file count the version row holds.
  struct Kept {
    TreeSizes Files;
    std::int64_t FileCount = 0;
  };
  std::map<std::int64_t, Kept> KeptRows;
  std::map<std::int64_t, TreeSizes> VersionFolders;  // DATA_DIR/versions/<id>/<n>
};

// The problems of one artifact, in order: its folder's, then each version's
// by number. Decides nothing about repair beyond what the kind says.
std::vector<CheckProblem> artifactProblems(const ArtifactState& a);

// The problems of one tree against its rows, in path order; `version` 0 is
// the artifact folder.
std::vector<CheckProblem> compareTree(std::string_view artifact, std::int64_t version, const TreeSizes& recorded,
                                      const TreeSizes& onDisk);

// Whether a problem is one that repair puts right.
bool repairable(const CheckProblem& p, std::int64_t current);

// The regular files below `dir` (relative paths) with their sizes; nothing
// when `dir` is not a folder. Links are not followed.
std::optional<TreeSizes> readTree(const std::string& dir);

// Checks every artifact, each under its owner's lock and its row's, as
// deploys take them; one with a placement row is not checked. With `repair`,
// what repairable() says is put right under those locks (a folder without a
// row after one more look that no row or placement names it), each logged
// in one line, and Problems keeps what is left.
boost::asio::awaitable<std::expected<CheckReport, pg::Error>> checkConsistency(pg::Pool& db, std::string dataDir,
                                                                               bool repair);

// {"artifacts_checked": n, "problems": [{"artifact", "kind", "detail"}...], "repaired": [...]}
std::string checkReply(const CheckReport& r);

}  // namespace store
