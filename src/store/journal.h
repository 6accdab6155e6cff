// The placement record: what one upload transaction is doing to an artifact
// folder, written down before each change so that, if the process dies,
// recovery can finish the change or undo it. This is the record and its text
// form only; where the text is kept is the caller's business.
//
// The text is appendable: the head is written once, then one line per step
// before the renames it describes. A process can die in the middle of a
// line, so only complete lines count when the text is read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// One file moved into the artifact folder. Inode numbers (0: none) tell,
// after a crash, which renames happened: the kept file is the one that was at
// Dest when it still has KeptInode, and a file at Dest is this request's when
// it has PlacedInode.
struct PlacementStep {
  std::string Dest;               // the file in the artifact folder
  std::string Kept;               // where what was at Dest is held aside; "" if nothing was there
  std::uint64_t KeptInode = 0;    // inode of the file held aside
  std::uint64_t PlacedInode = 0;  // inode of the staged file moved to Dest
  bool operator==(const PlacementStep&) const = default;
};

// A whole new tree put in place of the artifact folder (a deploy). Where each
// tree is after a crash is told by the inodes of their top folders.
struct TreeSwap {
  std::string Next;               // the new tree, built in the staging folder
  std::uint64_t NextInode = 0;    // its folder's inode; 0 until it has been made
  std::uint64_t OldInode = 0;     // the artifact folder's inode before; 0 when there was none
  std::string Aside;              // where the old tree goes to be kept ("" : it is removed); for a
                                  // preview, where the new tree goes
  bool Preview = false;           // the new tree becomes a kept version; the artifact folder stays
  std::vector<std::string> Pruned;  // folders of versions no longer kept: removed once committed
  bool operator==(const TreeSwap&) const = default;
};

enum class PlacementKind {
  Files,  // single files moved into the artifact folder (Steps)
  Swap,   // a tree exchanged with it (Swap)
};

struct PlacementRecord {
  std::string Xid;                  // the transaction's txid_current(): committed or not decides
  std::string Folder;               // the artifact folder
  bool NewFolder = false;           // made for a new artifact: goes as a whole when undone
  std::vector<std::string> Staged;  // the request's staged files
  std::vector<PlacementStep> Steps;  // in the order they were taken; a Dest may come again
  PlacementKind Kind = PlacementKind::Files;
  TreeSwap Swap;                    // when Kind is Swap
  bool operator==(const PlacementRecord&) const = default;
};

// Everything but the steps; written first.
std::string encodePlacementHead(const PlacementRecord& r);
// One step, appended after the head and the steps before it.
std::string encodePlacementStep(const PlacementStep& s);
// The new tree's inode (TreeSwap::NextInode), appended once the tree's folder exists.
std::string encodeSwapTree(std::uint64_t nextInode);
// The head and all steps.
std::string encodePlacementRecord(const PlacementRecord& r);

// The record as far as its complete lines go; nothing when the text is not a
// placement record or ends before the transaction is named.
std::optional<PlacementRecord> decodePlacementRecord(std::string_view text);

}  // namespace store
