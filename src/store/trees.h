// Whole folder trees of an artifact: building a new tree from files of the
// current one by hard links, and putting the new tree in place of the current
// one in a single step. The error texts name paths: they are for the log.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace store {

struct SwapError {
  enum class Kind {
    Unsupported,  // the file system cannot exchange two names (EINVAL, ENOSYS)
    Failed,       // anything else: a folder is missing, no permission, ...
  };
  Kind kind;
  std::string message;
};

// Exchanges the folders `a` and `b` atomically (renameat2 RENAME_EXCHANGE):
// at every instant each name holds one complete tree, so a visitor reads
// either the old files or the new, never a mix and never nothing. Both must
// exist on the same file system.
std::expected<void, SwapError> exchangeFolders(const std::string& a, const std::string& b);

// The fallback where exchangeFolders is Unsupported: `current` is renamed to
// `aside` (which must not exist), then `next` to `current`. Between the two
// renames `current` does not exist, and a request for one of its files in
// that gap finds nothing; a crash in the gap leaves the old tree at `aside`
// and the new one at `next`. When the second rename fails, the first is
// undone. Afterwards the old tree is at `aside` (exchangeFolders leaves it at
// `b`).
std::expected<void, std::string> replaceFolder(const std::string& current, const std::string& next,
                                               const std::string& aside);

// Hard-links each stored path of `paths` from folder `from` into folder `to`,
// making the parent folders it needs in `to`; both trees then share the
// files' contents. A path that is not a stored path, or whose file is missing
// in `from` or already present in `to`, fails; what was linked before the
// failure stays (the caller removes the new tree as a whole).
std::expected<void, std::string> linkFiles(const std::string& from, const std::string& to,
                                           std::span<const std::string> paths);

// Sets the modification time of each stored path of `paths` in folder `tree`
// to now. A file linked in from an older version keeps the time its bytes
// first arrived, older than those it replaces at its path: a client
// revalidating by date would keep the replaced bytes. The time is the file's,
// so every version that shares it by hard link sees it move forward too;
// their bytes stay as they are, and a validator that moves forward costs at
// most one needless download.
std::expected<void, std::string> markReplaced(const std::string& tree, std::span<const std::string> paths);

}  // namespace store
