/*
 * Keeps a journal in a uniquely named staging file whose exclusive flock marks it as in use. The
 * creator locks it before appending; another process can list the folder, take over a file whose
 * lock is free, read it and remove it.
 */
#include "store/journal_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store/unique_file.h"

namespace store {

namespace {

constexpr std::string_view kPrefix = "journal-";

}  // namespace

std::expected<JournalFile, std::string> JournalFile::create(const std::string& stagingDir) {
  auto file = createUnique(stagingDir, kPrefix);
  if (!file) return std::unexpected("journal: " + std::string(std::strerror(file.error())));
  if (::flock(file->first.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(file->second.c_str());
    return std::unexpected("journal lock: " + std::string(std::strerror(err)));
  }
  return JournalFile(std::move(file->first), std::move(file->second));
}

std::optional<JournalFile> JournalFile::takeOver(const std::string& path) {
  http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A lock still held elsewhere refuses at once instead of waiting; the kernel drops it when its
  // holder dies.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // Another recovery may have settled and unlinked it between our open and our lock.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev)
    return std::nullopt;
  return JournalFile(std::move(fd), path);
}

// A write may take only part: of 100 bytes, 60 written leave 40 for the next pass. After a
// failure, what was already written stays in the file.
std::expected<void, std::string> JournalFile::append(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("journal: " + std::string(n < 0 ? std::strerror(errno) : "short write"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads from the descriptor's current position. A read error ends the loop as end of file does, so
// the text may be cut short.
std::string JournalFile::readAll() {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void JournalFile::remove() {
  if (!fd_) return;
  // Unlinked while still locked: no one else can take it over in between.
  ::unlink(path_.c_str());
  fd_.reset();
}

std::vector<std::string> journalFiles(const std::string& stagingDir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list. Journals still in use are listed too;
  // takeOver() turns those away.
  for (const auto& e : std::filesystem::directory_iterator(stagingDir, ec))
    if (e.path().filename().string().starts_with(kPrefix)) out.push_back(e.path().string());
  return out;
}

}  // namespace store
