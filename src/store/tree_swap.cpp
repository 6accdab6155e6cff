#include "store/tree_swap.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "store/paths.h"
#include "store/placement.h"
#include "store/trees.h"

namespace store {

namespace {

std::string failed(std::string_view what, const std::string& a, const std::string& b, int err) {
  return std::string(what) + " " + a + " to " + b + ": " + std::strerror(err) + "; ";
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void removeTree(const std::string& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// The names a swap's two trees can be found under.
struct Places {
  std::string folder, next, held, out, aside;
};

Places placesOf(const PlacementRecord& r) {
  return Places{r.Folder, r.Swap.Next, r.Swap.Next + ".old", r.Swap.Next + ".new", r.Swap.Aside};
}

// Where the tree with top-folder inode `inode` is; nothing when nowhere (or inode 0).
std::optional<std::string> locate(const Places& p, std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  for (const std::string* name : {&p.folder, &p.next, &p.held, &p.out, &p.aside})
    if (!name->empty() && inodeOf(*name) == inode) return *name;
  return std::nullopt;
}

// Renames `from` to `to`, making `to`'s parent and clearing whatever stale tree is there.
std::string moveTree(const std::string& from, const std::string& to) {
  if (auto made = ensureDir(std::filesystem::path(to).parent_path().string()); !made) return made.error() + "; ";
  removeTree(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename", from, to, errno);
  return {};
}

}  // namespace

std::expected<void, std::string> putInPlace(const std::string& folder, const std::string& next) {
  if (!exists(folder)) {
    if (auto made = ensureDir(std::filesystem::path(folder).parent_path().string()); !made)
      return std::unexpected(made.error());
    if (::rename(next.c_str(), folder.c_str()) != 0) return std::unexpected(failed("rename", next, folder, errno));
    return {};
  }
  auto swapped = exchangeFolders(folder, next);
  if (swapped) return {};
  if (swapped.error().kind != SwapError::Kind::Unsupported) return std::unexpected(swapped.error().message);
  const std::string held = next + ".old";
  if (auto replaced = replaceFolder(folder, next, held); !replaced) return std::unexpected(replaced.error());
  if (::rename(held.c_str(), next.c_str()) != 0) return std::unexpected(failed("rename", held, next, errno));
  return {};
}

std::string settleSwap(const PlacementRecord& r, bool committed) {
  const Places p = placesOf(r);
  const TreeSwap& w = r.Swap;
  std::string log;
  if (w.Preview) {
    // The artifact folder is not touched: the new tree is a kept version or nothing.
    auto tree = locate(p, w.NextInode);
    if (committed) {
      if (tree && *tree != p.aside) log += moveTree(*tree, p.aside);
      for (const auto& pruned : w.Pruned) removeTree(pruned);
    } else {
      if (tree) removeTree(*tree);
      removeTree(p.next);
    }
  } else if (committed) {
    // The new tree goes to the artifact folder, the old one aside or away.
    auto tree = locate(p, w.NextInode);
    if (tree && *tree != p.folder) {
      if (*tree != p.next) log += moveTree(*tree, p.next);
      if (auto put = putInPlace(p.folder, p.next); !put) log += put.error() + "; ";
    }
    if (auto old = locate(p, w.OldInode); old && *old != p.folder && *old != p.aside) {
      if (p.aside.empty()) {
        removeTree(*old);
      } else {
        log += moveTree(*old, p.aside);
      }
    }
    removeTree(p.held);
    for (const auto& pruned : w.Pruned) removeTree(pruned);
  } else {
    // The old tree goes back to the artifact folder; the new one away.
    auto tree = locate(p, w.NextInode);
    auto old = locate(p, w.OldInode);
    if (tree && *tree == p.folder) {
      if (old) {
        if (auto x = exchangeFolders(p.folder, *old); x) {
          tree = *old;
          old = p.folder;
        }
      }
      if (tree == p.folder) {
        if (::rename(p.folder.c_str(), p.out.c_str()) == 0) tree = p.out;
        else log += failed("rename", p.folder, p.out, errno);
      }
    }
    if (old && *old != p.folder && !exists(p.folder)) {
      if (::rename(old->c_str(), p.folder.c_str()) != 0) log += failed("rename", *old, p.folder, errno);
    }
    if (tree && *tree != p.folder) removeTree(*tree);
    // Made but not yet recorded, or never made; never the old tree.
    if (!tree && locate(p, w.OldInode) != p.next) removeTree(p.next);
  }
  return log;
}

}  // namespace store
