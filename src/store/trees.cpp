/*
 * Exchanges, replaces and fills folder trees through direct system calls, keeping no state between
 * calls. exchangeFolders is the first choice; its Unsupported result tells the caller that
 * replaceFolder may be tried instead, while Failed does not. linkFiles and markReplaced work
 * through a list of stored paths and stop at the first failure, leaving what they did before it.
 */
#include "store/trees.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/text/quote.h"
#include "store/paths.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace store {

namespace {

// glibc has a renameat2 wrapper from 2.28 on; elsewhere the raw system call is made. Both return
// -1 and set errno, so the caller need not know which ran.
int exchange(const char* a, const char* b) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
#endif
}

std::string failure(std::string_view what, const std::string& a, const std::string& b, int err) {
  return std::string(what) + " " + a + " and " + b + ": " + std::strerror(err);
}

}  // namespace

std::expected<void, SwapError> exchangeFolders(const std::string& a, const std::string& b) {
  if (exchange(a.c_str(), b.c_str()) == 0) return {};
  // Saved at once, because building the message strings may change errno.
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    return std::unexpected(SwapError{SwapError::Kind::Unsupported,
                                     failure("the file system cannot exchange (renameat2 RENAME_EXCHANGE)", a, b, err)});
  }
  return std::unexpected(SwapError{SwapError::Kind::Failed, failure("exchange", a, b, err)});
}

std::expected<void, std::string> replaceFolder(const std::string& current, const std::string& next,
                                               const std::string& aside) {
  // rename() would replace an empty folder at `aside` silently; it must be free.
  struct stat st {};
  // lstat also sees a dangling symbolic link, which stat would report as absent. No call has
  // failed here, so EEXIST is supplied by hand.
  if (::lstat(aside.c_str(), &st) == 0) return std::unexpected(failure("rename", current, aside, EEXIST));
  if (::rename(current.c_str(), aside.c_str()) != 0) return std::unexpected(failure("rename", current, aside, errno));
  if (::rename(next.c_str(), current.c_str()) != 0) {
    // Kept before the undoing rename can overwrite it. That rename's own result is ignored: if it
    // fails too, the old tree stays at `aside` and the error still names the first failure.
    const int err = errno;
    ::rename(aside.c_str(), current.c_str());
    return std::unexpected(failure("rename", next, current, err));
  }
  return {};
}

std::expected<void, std::string> linkFiles(const std::string& from, const std::string& to,
                                           std::span<const std::string> paths) {
  for (const auto& p : paths) {
    // Only a path that sanitizePath leaves unchanged is accepted, so nothing is linked under a
    // different spelling than the one given.
    if (p.empty() || sanitizePath(p) != p) return std::unexpected("link: not a stored path: " + text::quoted(p));
    const std::string src = storedFile(from, p);
    const std::string dst = storedFile(to, p);
    if (auto made = ensureDir(std::filesystem::path(dst).parent_path().string()); !made) {
      return std::unexpected(made.error());
    }
    // The tree holds regular files only; anything else is not carried over.
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return std::unexpected("link " + src + ": " + std::strerror(errno));
    // linkat without flags would link a symbolic link itself, so the type is checked first. A path
    // listed twice fails at its second linkat, with EEXIST.
    if (!S_ISREG(st.st_mode)) return std::unexpected("link " + src + ": not a regular file");
    if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) != 0) {
      return std::unexpected(failure("link", src, dst, errno));
    }
  }
  return {};
}

std::expected<void, std::string> markReplaced(const std::string& tree, std::span<const std::string> paths) {
  for (const auto& p : paths) {
    if (p.empty() || sanitizePath(p) != p) return std::unexpected("touch: not a stored path: " + text::quoted(p));
    const std::string file = storedFile(tree, p);
    // The first entry is the access time, left alone; the second is the modification time, set
    // from the system's clock.
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(AT_FDCWD, file.c_str(), now, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected("touch " + file + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace store
