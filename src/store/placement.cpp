/*
 * Carries out an upload's file moves so that they can be taken back. The calls go in order:
 * begin() turns the planned moves into steps and commits them as a row, place() renames one step's
 * files by its index, and then keep() or undo() settles the whole. All of them share one record,
 * with paths relative to the data folder, which keepPlacement and undoPlacement also read. The
 * first settlement sets a flag that turns later ones into no-ops, so the destructor undoes only
 * what nobody settled.
 */
#include "store/placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "store/paths.h"
#include "store/recovery.h"
#include "store/unique_file.h"

namespace store {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

boost::asio::awaitable<std::expected<std::int64_t, std::string>> recordPlacement(pg::Pool& db, std::int64_t instance,
                                                                                 std::string_view artifactID,
                                                                                 std::string_view xid,
                                                                                 const PlacementRecord& r) {
  // On the pool, not the request's transaction: committed before anything moves.
  auto row = co_await db.queryRow(
      "INSERT INTO placements(instance_id, artifact_id, xid, record) VALUES ($1, $2, $3, $4) RETURNING id", instance,
      artifactID, xid, encodePlacementRecord(r));
  if (!row) co_return std::unexpected("placement record: " + row.error().message);
  co_return row->int64(0);
}

boost::asio::awaitable<void> forgetPlacement(std::shared_ptr<pg::Pool> db, std::int64_t row) {
  co_await db->exec("DELETE FROM placements WHERE id = $1", row);
}

// Checks each parent prefix, then the destination itself: for "a/b/c" that is "a", "a/b" and last
// "a/b/c". lstat does not follow links, so a symbolic link counts as a file, even one that points
// to a folder.
bool blockedOnDisk(const std::string& dir, std::string_view storedPath) {
  struct stat st {};
  for (std::size_t slash = storedPath.find('/'); slash != std::string_view::npos;
       slash = storedPath.find('/', slash + 1)) {
    if (::lstat(storedFile(dir, storedPath.substr(0, slash)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  const std::string dest = storedFile(dir, storedPath);
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  // A folder that cannot be read counts as blocked.
  return !std::filesystem::is_empty(dest, ec) || ec;
}

// dir_ is built from the member artifactID_, since the parameter has been moved from by then; this
// relies on artifactID_ being declared before dir_.
Placement::Placement(const foundation::Context& s, std::string artifactID, bool newFolder)
    : db_(s.Pool), dataDir_(s.Config.DataDir), staging_(instanceStagingDir(s)), instance_(s.InstanceID.load()),
      artifactID_(std::move(artifactID)), dir_(artifactDir(s, artifactID_)) {
  record_.Folder = relativeToData(dataDir_, dir_);
  record_.NewFolder = newFolder;
}

Placement::~Placement() {
  if (!done_) undo();
}

boost::asio::awaitable<std::expected<void, std::string>> Placement::begin(std::string_view xid,
                                                                          const std::vector<PlannedMove>& moves) {
  executor_ = co_await boost::asio::this_coro::executor;
  if (auto made = ensureDir(staging_); !made) co_return std::unexpected(made.error());
  // Under the owner's lock nothing else changes the folder: what is at each
  // destination now is what the move will find.
  for (const auto& m : moves) {
    PlacementStep step{relativeToData(dataDir_, m.Staged), relativeToData(dataDir_, m.Dest), ""};
    // Only the first step for a destination may hold a file aside. With two moves to "a", the
    // second finds the first one's file there, which is not the original that undo() must bring
    // back.
    const bool first = std::none_of(record_.Steps.begin(), record_.Steps.end(),
                                    [&](const PlacementStep& s) { return s.Dest == step.Dest; });
    struct stat st {};
    if (first && ::lstat(m.Dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      step.Kept = relativeToData(dataDir_, staging_ + "/" + freshName("kept-"));
    record_.Steps.push_back(std::move(step));
  }
  auto row = co_await recordPlacement(*db_, instance_, artifactID_, xid, record_);
  if (!row) co_return std::unexpected(row.error());
  row_ = *row;
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> Placement::place(std::size_t i) {
  // Row 0 means begin() has not succeeded, so nothing on disk may change yet.
  if (row_ == 0 || i >= record_.Steps.size()) return std::unexpected(std::string("placement without a record"));
  const PlacementStep& step = record_.Steps[i];
  const std::string dest = joinPath(dataDir_, step.Dest), staged = joinPath(dataDir_, step.Staged);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    ::rmdir(dest.c_str());  // an empty folder gives way; a full one makes the rename fail
  if (!step.Kept.empty()) {
    const std::string kept = joinPath(dataDir_, step.Kept);
    if (::rename(dest.c_str(), kept.c_str()) != 0) return std::unexpected("keeping " + dest + ": " + errnoText(errno));
  }
  // If this fails after the old file was held aside, the destination stays empty until undo()
  // renames that file back.
  if (::rename(staged.c_str(), dest.c_str()) != 0)
    return std::unexpected("rename to " + dest + ": " + errnoText(errno));
  return {};
}

void Placement::undo() {
  if (done_) return;
  done_ = true;
  undoPlacement(dataDir_, record_);
  forgetInBackground();
}

boost::asio::awaitable<void> Placement::keep() {
  if (done_) co_return;
  // Set before the wait below, so that a Placement destroyed during it does not undo committed
  // files.
  done_ = true;
  keepPlacement(dataDir_, record_);
  if (row_ != 0) co_await forgetPlacement(db_, row_);
}

void Placement::forgetInBackground() {
  // A destructor cannot wait: the row is deleted on its own.
  if (row_ != 0 && executor_) boost::asio::co_spawn(executor_, forgetPlacement(db_, row_), boost::asio::detached);
}

}  // namespace store
