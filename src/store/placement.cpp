#include "store/placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "store/journal.h"
#include "store/paths.h"
#include "store/unique_file.h"

namespace store {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

bool blockedOnDisk(const std::string& dir, std::string_view storedPath) {
  struct stat st {};
  for (std::size_t slash = storedPath.find('/'); slash != std::string_view::npos;
       slash = storedPath.find('/', slash + 1)) {
    if (::lstat(storedFile(dir, storedPath.substr(0, slash)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  const std::string dest = storedFile(dir, storedPath);
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  return !std::filesystem::is_empty(dest, ec) || ec;
}

Placement::Placement(std::string stagingDir, std::string dir, bool newFolder)
    : staging_(std::move(stagingDir)), dir_(std::move(dir)), newFolder_(newFolder) {}

Placement::~Placement() {
  if (!done_) undo();
  closeJournal();
}

std::expected<void, std::string> Placement::begin(std::string_view xid, const std::vector<std::string>& staged) {
  if (auto made = ensureDir(staging_); !made) return std::unexpected(made.error());
  auto journal = JournalFile::create(staging_);
  if (!journal) return std::unexpected(journal.error());
  journal_.emplace(std::move(*journal));
  PlacementRecord head;
  head.Xid = xid;
  head.Folder = dir_;
  head.NewFolder = newFolder_;
  head.Staged = staged;
  return journal_->append(encodePlacementHead(head));
}

void Placement::closeJournal() {
  if (!journal_) return;
  journal_->remove();
  journal_.reset();
}

std::expected<void, std::string> Placement::place(const std::string& staged, const std::string& dest) {
  if (!begun()) return std::unexpected(std::string("placement without a journal"));
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.dest == dest; });
  const bool first = it == entries_.end();
  PlacementStep step{dest, "", 0, inodeOf(staged)};
  std::optional<std::string> aside;
  struct stat st {};
  if (first && ::lstat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(dest.c_str());  // an empty folder gives way; a full one makes the rename fail
    } else {
      // Hold the old file aside: rename it over a fresh, exclusively created name.
      auto made = createUnique(staging_, "up-");
      if (!made) return std::unexpected("keeping " + dest + ": " + errnoText(made.error()));
      made->first.reset();
      aside = std::move(made->second);
      step.Kept = *aside;
      step.KeptInode = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  if (!first) {
    step.Kept = it->kept;
    step.KeptInode = it->kept.empty() ? 0 : inodeOf(it->kept);
  }
  if (auto r = journal_->append(encodePlacementStep(step)); !r) {
    if (aside) ::unlink(aside->c_str());
    return r;
  }
  if (first) {
    if (aside && ::rename(dest.c_str(), aside->c_str()) != 0) {
      int err = errno;
      ::unlink(aside->c_str());
      return std::unexpected("keeping " + dest + ": " + errnoText(err));
    }
    entries_.push_back(Entry{dest, step.Kept, false});
    it = entries_.end() - 1;
  }
  if (::rename(staged.c_str(), dest.c_str()) != 0) return std::unexpected("rename to " + dest + ": " + errnoText(errno));
  it->placed = true;
  return {};
}

void Placement::undo() {
  if (done_) return;
  done_ = true;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->kept.empty()) {
      if (::rename(it->kept.c_str(), it->dest.c_str()) != 0) ::unlink(it->kept.c_str());
    } else if (it->placed) {
      ::unlink(it->dest.c_str());
    }
  }
  if (newFolder_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  closeJournal();
}

void Placement::keep() {
  if (done_) return;
  done_ = true;
  for (const auto& e : entries_)
    if (!e.kept.empty()) ::unlink(e.kept.c_str());
  closeJournal();
}

}  // namespace store
