#include "store/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/registry.h"
#include "store/paths.h"
#include "store/tree_swap.h"
#include "store/user_removal.h"

namespace store {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A record's path in the data folder; "" for one that would leave it.
std::string inData(std::string_view dataDir, std::string_view rel) {
  if (rel.empty()) return {};
  const std::string full = joinPath(dataDir, rel);
  return within(dataDir, full) && rel.front() != '/' ? full : std::string();
}

void logRecovery(std::int64_t id, std::string_view artifactID, bool kept) {
  metrics::add(kept ? "quorvel_recovery_placements_total{outcome=\"kept\"}"
                    : "quorvel_recovery_placements_total{outcome=\"undone\"}");
  logging::line("recovery: placement " + std::to_string(id) + " of artifact " + std::string(artifactID) + ": " +
                (kept ? "kept" : "undone"));
}

// What the row's transaction came to: "committed", "aborted", "in progress",
// or "unknown" (too old to tell), which is settled as not committed.
bool committed(std::string_view status) { return status == "committed"; }
bool ended(std::string_view status) { return status != "in progress"; }

// What settling a row's record did.
struct Settled {
  bool handled = true;          // false: a kind this version does not know (its row stays for an instance that does)
  bool contentChanged = false;  // a committed swap put a new tree in the artifact folder
};

// Settles the row's record on disk. Each kind of placement brings its keep
// and undo here.
Settled settleRecord(std::string_view dataDir, std::string_view recordText, bool isCommitted) {
  auto record = decodePlacementRecord(recordText);
  // A row whose record does not read at all was written by nothing of ours:
  // nothing of it can be settled, and it is dropped.
  if (!record) return {};
  if (record->Kind == kPlaceSwap) {
    if (auto left = settleSwap(dataDir, *record, isCommitted); !left.empty()) logging::line("recovery: " + left);
    return {true, isCommitted && !record->Swap.Preview};
  }
  if (record->Kind != kPlaceFiles) return {false, false};
  if (isCommitted) keepPlacement(dataDir, *record);
  else undoPlacement(dataDir, *record);
  return {};
}

constexpr std::string_view kStatusSQL = "coalesce(txid_status(p.xid)::text, 'unknown')";

// Claims and settles one placement of a lapsed instance: false when it was
// left (still running, its owner busy, claimed by another instance).
boost::asio::awaitable<std::expected<bool, pg::Error>> recoverOne(pg::Pool& db, std::string_view dataDir,
                                                                  std::int64_t id, std::string_view artifactID) {
  auto tx = co_await db.begin();
  if (!tx) co_return std::unexpected(tx.error());
  // The owner's lock first, as uploads take it: then the placement's row.
  auto owner = co_await tx->query("SELECT owner_id FROM artifacts WHERE id = $1", artifactID);
  if (!owner) co_return std::unexpected(owner.error());
  // No artifact row: a new artifact that never committed, or one deleted
  // since, whose folder no one else changes.
  if (owner->next()) {
    auto locked = co_await tx->query("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE SKIP LOCKED", owner->int64(0));
    if (!locked) co_return std::unexpected(locked.error());
    if (!locked->next()) co_return false;
  }
  auto row = co_await tx->query(std::string("SELECT p.record, ") + std::string(kStatusSQL) +
                                    " FROM placements p LEFT JOIN instances i ON i.id = p.instance_id "
                                    "WHERE p.id = $1 AND (i.id IS NULL OR i.lease_until < now()) "
                                    "FOR UPDATE OF p SKIP LOCKED",
                                id);
  if (!row) co_return std::unexpected(row.error());
  if (!row->next() || !ended(row->text(1))) co_return false;
  const bool isCommitted = committed(row->text(1));
  const Settled settled = settleRecord(dataDir, row->text(0), isCommitted);
  if (!settled.handled) co_return false;
  if (settled.contentChanged) {
    if (auto marked = co_await markContentChanged(*tx, artifactID); !marked) co_return std::unexpected(marked.error());
  }
  if (auto gone = co_await tx->exec("DELETE FROM placements WHERE id = $1", id); !gone)
    co_return std::unexpected(gone.error());
  if (auto done = co_await tx->commit(); !done) co_return std::unexpected(done.error());
  logRecovery(id, artifactID, isCommitted);
  co_return true;
}

std::optional<std::int64_t> instanceOfFolder(std::string_view name) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v <= 0 || name.front() == '0') return std::nullopt;
  return v;
}

// Removes the staging folders of instances that are gone and have nothing
// left to recover, then their rows.
boost::asio::awaitable<std::expected<void, pg::Error>> sweepStaging(pg::Pool& db, const std::string& dataDir) {
  // The folders are listed before the instances are read: an instance's row
  // is committed before its folder is made, so a folder seen here belongs to
  // a row that the query below sees.
  std::vector<std::int64_t> folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stagingDir(dataDir), ec))
    if (auto id = instanceOfFolder(e.path().filename().string()); id && e.is_directory(ec)) folders.push_back(*id);
  auto kept = co_await db.query(
      "SELECT id FROM instances WHERE lease_until >= now() UNION SELECT instance_id FROM placements");
  if (!kept) co_return std::unexpected(kept.error());
  std::set<std::int64_t> busy;
  while (kept->next()) busy.insert(kept->int64(0));
  for (std::int64_t id : folders) {
    if (busy.contains(id)) continue;
    std::error_code removeEc;
    const auto removed = std::filesystem::remove_all(instanceStagingDir(dataDir, id), removeEc);
    // Another instance's sweep may have got there first.
    if (removed > 0 && removed != static_cast<std::uintmax_t>(-1))
      logging::line("recovery: staging folder of instance " + std::to_string(id) + " removed");
  }
  auto gone = co_await db.exec(
      "DELETE FROM instances i WHERE i.lease_until < now() AND "
      "NOT EXISTS (SELECT 1 FROM placements p WHERE p.instance_id = i.id)");
  if (!gone) co_return std::unexpected(gone.error());
  co_return std::expected<void, pg::Error>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, pg::Error>> markContentChanged(pg::Querier& q, std::string_view artifactID) {
  auto done = co_await q.exec("UPDATE artifacts SET content_serial = content_serial + 1 WHERE id = $1", artifactID);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, pg::Error>{};
}

void keepPlacement(std::string_view dataDir, const PlacementRecord& r) {
  for (const auto& s : r.Steps) {
    if (auto kept = inData(dataDir, s.Kept); !kept.empty()) ::unlink(kept.c_str());
    if (auto staged = inData(dataDir, s.Staged); !staged.empty()) ::unlink(staged.c_str());
  }
}

void undoPlacement(std::string_view dataDir, const PlacementRecord& r) {
  // The steps grouped by destination, in the order of each one's first step,
  // which says what was there before.
  struct Destination {
    std::string dest, kept;
    bool ours = false;  // a staged file of this request was moved to dest
  };
  std::vector<Destination> all;
  for (const auto& s : r.Steps) {
    const std::string dest = inData(dataDir, s.Dest), staged = inData(dataDir, s.Staged);
    if (dest.empty() || staged.empty()) continue;
    auto it = std::find_if(all.begin(), all.end(), [&](const Destination& d) { return d.dest == dest; });
    if (it == all.end()) {
      all.push_back(Destination{dest, inData(dataDir, s.Kept), false});
      it = all.end() - 1;
    }
    // Staged names are never used again, so one that is gone was moved in.
    it->ours = it->ours || !exists(staged);
  }
  const std::string folder = inData(dataDir, r.Folder);
  if (r.NewFolder && !folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  } else {
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->kept.empty()) {
        // Held aside: it goes back over whatever this request put there.
        // Not held aside (yet, or any more): what is at dest is what was there.
        if (exists(it->kept) && ::rename(it->kept.c_str(), it->dest.c_str()) != 0) ::unlink(it->kept.c_str());
      } else if (it->ours) {
        ::unlink(it->dest.c_str());
      }
    }
  }
  for (const auto& s : r.Steps)
    if (auto staged = inData(dataDir, s.Staged); !staged.empty()) ::unlink(staged.c_str());
}

boost::asio::awaitable<std::expected<void, pg::Error>> settleArtifactPlacements(pg::Querier& tx, std::string_view dataDir,
                                                                                std::string_view artifactID) {
  // Newest first: a later placement is undone before the one it followed.
  auto rows = co_await tx.query(std::string("SELECT p.id, p.record, ") + std::string(kStatusSQL) +
                                    ", i.id IS NULL OR i.lease_until < now() "
                                    "FROM placements p LEFT JOIN instances i ON i.id = p.instance_id "
                                    "WHERE p.artifact_id = $1 ORDER BY p.id DESC FOR UPDATE OF p",
                                artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  while (rows->next()) {
    if (!ended(rows->text(2))) continue;
    const std::int64_t id = rows->int64(0);
    const bool isCommitted = committed(rows->text(2));
    const Settled settled = settleRecord(dataDir, rows->text(1), isCommitted);
    if (!settled.handled) continue;
    if (settled.contentChanged) {
      if (auto marked = co_await markContentChanged(tx, artifactID); !marked) co_return std::unexpected(marked.error());
    }
    if (auto gone = co_await tx.exec("DELETE FROM placements WHERE id = $1", id); !gone)
      co_return std::unexpected(gone.error());
    // A live instance's own row, met before it deleted it, is no recovery.
    if (rows->boolean(3)) logRecovery(id, artifactID, isCommitted);
  }
  co_return std::expected<void, pg::Error>{};
}

boost::asio::awaitable<void> recoverLapsedInstances(pg::Pool& db, std::string dataDir) {
  co_await removeLeftFolders(db, dataDir);
  auto rows = co_await db.query(
      "SELECT p.id, p.artifact_id::text FROM placements p LEFT JOIN instances i ON i.id = p.instance_id "
      "WHERE i.id IS NULL OR i.lease_until < now() ORDER BY p.id DESC");
  if (!rows) co_return;  // the next pass tries again
  while (rows->next()) {
    // Left (false) or not, the others are tried; a database error ends the pass.
    auto done = co_await recoverOne(db, dataDir, rows->int64(0), rows->text(1));
    if (!done) co_return;
  }
  co_await sweepStaging(db, dataDir);
}

}  // namespace store
