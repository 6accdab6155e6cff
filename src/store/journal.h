// The placement record: what one operation is about to do to an artifact
// folder, written down (in a row of `placements`) before the file system
// moves, so that if the process dies, recovery can finish the change or undo
// it. This is the record and its text form only; where the text is kept and
// how it is settled is recovery.h's business.
//
// Every path is relative to DATA_DIR, and every name a step moves a file to
// is one that was never used before: after a crash, whether a file exists
// at a step's names tells which of its renames happened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// What a placement does. Recovery settles only kinds it knows and leaves
// the rows of others (written by a newer version) to the instances that do.
inline constexpr std::string_view kPlaceFiles = "files";
// A whole new tree put in place of the artifact folder, or kept as a version
// (a deploy): tree_swap.h settles it.
inline constexpr std::string_view kPlaceSwap = "swap";

// One staged file moved into the artifact folder: first what is at Dest is
// renamed to Kept (when Kept is set), then Staged is renamed to Dest.
struct PlacementStep {
  std::string Staged;  // the request's staged file
  std::string Dest;    // the file in the artifact folder
  // Where the file that was at Dest is held aside; "" when nothing was there
  // or an earlier step with the same Dest already holds it.
  std::string Kept;
  bool operator==(const PlacementStep&) const = default;
};

// The trees of a swap. The new tree's top folder carries the sticky bit
// until the swap is settled, which tells it from the old one wherever the
// exchange left each; every other name is one never used before.
struct TreeSwap {
  std::string Next;      // the new tree, built in the staging folder
  std::string Held;      // where the old tree waits when the folders cannot be exchanged
  std::string Aside;     // where the old tree is kept ("": it is removed); for a preview, where the new tree goes
  bool Preview = false;  // the new tree becomes a kept version; the artifact folder stays
  bool Old = false;      // the artifact folder held a tree before
  std::vector<std::string> Pruned;  // folders of versions no longer kept: removed once committed
  std::vector<std::string> Staged;  // staged files of the request not yet in the new tree
  // Aside was made before the commit, as hard links of the old tree's files,
  // so that the kept version is complete the moment the rows name it; the
  // old tree itself is then removed once swapped out.
  bool AsideLinked = false;
  bool operator==(const TreeSwap&) const = default;
};

struct PlacementRecord {
  std::string Kind{kPlaceFiles};
  std::string Folder;                // the artifact folder
  bool NewFolder = false;            // made for a new artifact: goes as a whole when undone
  std::vector<PlacementStep> Steps;  // in the order they are taken; a Dest may come again
  TreeSwap Swap;                     // when Kind is kPlaceSwap
  bool operator==(const PlacementRecord&) const = default;
};

std::string encodePlacementRecord(const PlacementRecord& r);

// The record as far as its complete lines go; nothing when the text is not a
// placement record or names no kind or folder.
std::optional<PlacementRecord> decodePlacementRecord(std::string_view text);

}  // namespace store
