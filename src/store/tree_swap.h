// Putting a deploy's new tree in place of an artifact folder, and settling a
// tree swap that a placement record describes: finishing it when its
// transaction committed, undoing it when not. Settling is idempotent and
// works from any state the steps can leave, so the deploy itself uses it to
// finish or undo, and so does recovery after a crash.
#pragma once

#include <expected>
#include <string>

#include "store/journal.h"

namespace store {

// Puts the tree at `next` in place of the folder `folder`; the old tree, if
// there was one, is at `next` afterwards. With renameat2 RENAME_EXCHANGE the
// two change places in one step. On a file system without it the old tree
// is renamed to "<next>.old" and the new one to `folder`, then the old one to
// `next`: between the two renames `folder` does not exist, and visitors get
// 404 for that moment. A missing `folder` (a new artifact) is a plain rename.
std::expected<void, std::string> putInPlace(const std::string& folder, const std::string& next);

// Brings the trees of swap record `r` (Kind Swap) to the state after the
// deploy (`committed`) or before it. Failures are left as they are, to be
// tried again by the next recovery; the texts returned are for the log.
std::string settleSwap(const PlacementRecord& r, bool committed);

}  // namespace store
