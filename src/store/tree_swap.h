// Putting a deploy's new tree in place of an artifact folder, and settling a
// tree swap that a placement record describes: finishing it when its
// transaction committed, undoing it when not. Settling is idempotent and
// works from any state the steps can leave, so the deploy itself uses it to
// finish or undo, and so does recovery after a crash.
//
// Which tree is where is told without inodes: the new tree's top folder is
// made with the sticky bit, which settling clears, and every staging name a
// swap uses (Next, Held) is one never used before.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/journal.h"

namespace store {

// Makes the new tree's top folder `path`, marked as the new tree.
// `errOut`, when given, receives the errno of the mkdir that failed.
std::expected<void, std::string> makeNewTree(const std::string& path, int* errOut = nullptr);

// Puts the tree at `next` in place of the folder `folder`. With renameat2
// RENAME_EXCHANGE the two change places in one step and the old tree is at
// `next` afterwards. On a file system without it the old tree is renamed to
// `held` and the new one to `folder`: between the two renames `folder` does
// not exist, and visitors get 404 for that moment; the old tree stays at
// `held`. A missing `folder` (a new artifact) is a plain rename.
std::expected<void, std::string> putInPlace(const std::string& folder, const std::string& next, const std::string& held);

// Brings the trees of swap record `r` (kind kPlaceSwap, paths relative to
// `dataDir`) to the state after the deploy (`committed`) or before it.
// A deploy commits before it swaps, so a committed record may find the swap
// not begun, and an uncommitted one finds it never begun; records of a swap
// taken before its commit settle all the same. What fails is left as it is;
// the texts returned are for the log.
std::string settleSwap(std::string_view dataDir, const PlacementRecord& r, bool committed);

}  // namespace store
