#include "store/tree_swap.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/paths.h"
#include "store/trees.h"

namespace store {

namespace {

std::string failed(std::string_view what, const std::string& a, const std::string& b, int err) {
  return std::string(what) + " " + a + " to " + b + ": " + std::strerror(err) + "; ";
}

bool exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

// The new tree: a folder with the sticky bit.
bool isNewTree(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// An old tree: a folder without it.
bool isOldTree(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) == 0;
}

void unmark(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0) ::chmod(p.c_str(), st.st_mode & 0777);
}

void removeTree(const std::string& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// A record's path in the data folder; "" for none or one that would leave it.
std::string inData(std::string_view dataDir, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return {};
  const std::string full = joinPath(dataDir, rel);
  return within(dataDir, full) ? full : std::string();
}

// Renames `from` to `to`, making `to`'s parent and clearing whatever stale tree is there.
std::string moveTree(const std::string& from, const std::string& to) {
  if (auto made = ensureDir(std::filesystem::path(to).parent_path().string()); !made) return made.error() + "; ";
  removeTree(to);
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("rename", from, to, errno);
  return {};
}

}  // namespace

std::expected<void, std::string> makeNewTree(const std::string& path, int* errOut) {
  // The mark comes with the folder itself: no moment sees it unmarked.
  if (::mkdir(path.c_str(), 01755) != 0) {
    const int err = errno;
    if (errOut) *errOut = err;
    return std::unexpected("mkdir " + path + ": " + std::strerror(err));
  }
  if (!isNewTree(path)) {
    removeTree(path);
    return std::unexpected("mkdir " + path + ": the sticky bit did not hold");
  }
  return {};
}

std::expected<void, std::string> putInPlace(const std::string& folder, const std::string& next,
                                            const std::string& held) {
  if (!exists(folder)) {
    if (auto made = ensureDir(std::filesystem::path(folder).parent_path().string()); !made)
      return std::unexpected(made.error());
    if (::rename(next.c_str(), folder.c_str()) != 0) return std::unexpected(failed("rename", next, folder, errno));
    return {};
  }
  auto swapped = exchangeFolders(folder, next);
  if (swapped) return {};
  if (swapped.error().kind != SwapError::Kind::Unsupported) return std::unexpected(swapped.error().message);
  return replaceFolder(folder, next, held);
}

std::string settleSwap(std::string_view dataDir, const PlacementRecord& r, bool committed) {
  const TreeSwap& w = r.Swap;
  const std::string folder = inData(dataDir, r.Folder), next = inData(dataDir, w.Next),
                    held = inData(dataDir, w.Held), aside = inData(dataDir, w.Aside);
  std::string log;
  if (folder.empty() || next.empty()) return "swap record without its folders; ";
  if (w.Preview) {
    // The artifact folder is not touched: the new tree is a kept version or nothing.
    if (committed) {
      if (isNewTree(next) && !aside.empty()) log += moveTree(next, aside);
      if (!aside.empty()) unmark(aside);
      for (const auto& p : w.Pruned) removeTree(inData(dataDir, p));
    } else {
      removeTree(next);
      if (isNewTree(aside)) removeTree(aside);
    }
  } else if (committed) {
    // The commit decided: the new tree goes into the folder (unless the swap
    // got that far), and the old one aside or away from where the swap left it.
    if (isNewTree(next)) {
      if (auto put = putInPlace(folder, next, held); !put) log += put.error() + "; ";
    }
    for (const std::string* old : {&next, &held}) {
      if (!isOldTree(*old)) continue;
      if (aside.empty() || w.AsideLinked) removeTree(*old);  // a linked Aside holds its files already
      else log += moveTree(*old, aside);
    }
    unmark(folder);
    for (const auto& p : w.Pruned) removeTree(inData(dataDir, p));
  } else if (r.NewFolder) {
    removeTree(folder);
    removeTree(next);
    removeTree(held);
  } else {
    // The old tree goes back to the artifact folder; the new one away.
    std::string old;
    if (w.Old && !isOldTree(folder)) {
      for (const std::string* at : {&next, &held, &aside})
        if (isOldTree(*at)) {
          old = *at;
          break;
        }
    }
    if (isNewTree(folder)) {
      if (!old.empty() && exchangeFolders(folder, old)) {
        old.clear();  // back in place; the new tree is where the old one was
      } else if (!exists(next)) {
        if (::rename(folder.c_str(), next.c_str()) != 0) log += failed("rename", folder, next, errno);
      } else if (old.empty()) {
        removeTree(folder);
      } else {
        log += "the new tree stays in " + folder + "; ";
      }
    }
    if (!old.empty() && !exists(folder)) log += moveTree(old, folder);
    for (const std::string* at : {&next, &held, &aside})
      if (isNewTree(*at)) removeTree(*at);
    // The kept version's links were made for a commit that did not come.
    if (w.AsideLinked && isOldTree(folder)) removeTree(aside);
  }
  for (const auto& t : w.Staged)
    if (auto staged = inData(dataDir, t); !staged.empty()) ::unlink(staged.c_str());
  return log;
}

}  // namespace store
