#include "store/deploy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "foundation/http_util.h"
#include "foundation/quote.h"
#include "foundation/util.h"
#include "store/journal.h"
#include "store/path_set.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/recovery.h"
#include "site_rules/site_rules.h"
#include "store/tree_swap.h"
#include "store/unique_file.h"
#include "store/trees.h"

namespace store {

namespace {

using Failed = std::unexpected<DeployError>;

DeployError dbError(const pg::Error& e) { return DeployError{DeployError::Code::Database, {}, {}, {}, e.message}; }
DeployError filesError(std::string cause) {
  return DeployError{DeployError::Code::Files, {}, {}, {}, std::move(cause)};
}

// One stored file of a version, as its row has it.
struct StoredRow {
  std::int64_t Size = 0;
  std::string ContentType;
  std::string Sha256;  // "" when not known
};
using StoredRows = std::map<std::string, StoredRow>;

StoredRows storedRows(pg::Rows& rows) {
  StoredRows out;
  while (rows.next())
    out[std::string(rows.text(0))] = StoredRow{rows.int64(1), std::string(rows.text(2)), std::string(rows.text(3))};
  return out;
}

awaitable<std::expected<StoredRows, pg::Error>> currentRowsOf(pg::Querier& tx, const std::string& artifactID) {
  auto rows = co_await tx.query(
      "SELECT path, size, COALESCE(content_type, ''), COALESCE(sha256, '') FROM files WHERE artifact_id = $1",
      artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return storedRows(*rows);
}

awaitable<std::expected<StoredRows, pg::Error>> versionRowsOf(pg::Querier& tx, const std::string& artifactID,
                                                              std::int64_t version) {
  auto rows = co_await tx.query(
      "SELECT path, size_bytes, COALESCE(content_type, ''), COALESCE(sha256, '') FROM version_files "
      "WHERE artifact_id = $1 AND version = $2",
      artifactID, version);
  if (!rows) co_return std::unexpected(rows.error());
  co_return storedRows(*rows);
}

// The statement that writes a set's rows into `files` (artifact only) or
// `version_files` (artifact and version) from parallel arrays.
awaitable<std::expected<void, pg::Error>> insertRows(pg::Querier& tx, bool versionRows, const std::string& artifactID,
                                                     std::int64_t version, const std::vector<DeployFile>& files) {
  std::vector<std::string> paths, sizes, types, hashes;
  for (const auto& f : files) {
    paths.push_back(f.Path);
    sizes.push_back(std::to_string(f.Size));
    types.push_back(f.ContentType);
    hashes.push_back(f.Sha256);
  }
  // Two statements, not a conditional around co_await: g++ 12 frees such temporaries twice.
  std::expected<std::int64_t, pg::Error> done = 0;
  if (versionRows) {
    done = co_await tx.exec(
        "INSERT INTO version_files(artifact_id, version, path, size_bytes, content_type, sha256) "
        "SELECT $1, $2, p, s::bigint, t, NULLIF(h, '') "
        "FROM unnest($3::text[], $4::text[], $5::text[], $6::text[]) AS n(p, s, t, h)",
        artifactID, version, paths, sizes, types, hashes);
  } else {
    done = co_await tx.exec(
        "INSERT INTO files(artifact_id, path, size, content_type, updated_at, sha256) "
        "SELECT $1, p, s::bigint, t, now(), NULLIF(h, '') "
        "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) AS n(p, s, t, h)",
        artifactID, paths, sizes, types, hashes);
  }
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, pg::Error>{};
}

Artifact artifactOfRow(const pg::Row& row) {
  return Artifact{std::string(row.text(0)), row.int64(1), std::string(row.text(2)), row.time(3), row.time(4)};
}

// The swap's record, kept in a row of `placements`, and the trees it names;
// until keep() the swap is undone when this goes away.
class TreeJob {
 public:
  TreeJob(const Server& s, std::string artifactID)
      : db_(s.db), dataDir_(s.cfg.DataDir), instance_(s.instanceID.load()), artifactID_(std::move(artifactID)) {}
  TreeJob(const TreeJob&) = delete;
  TreeJob& operator=(const TreeJob&) = delete;
  ~TreeJob() { undo(); }

  // Writes the record, then makes the new tree's folder unless it is there
  // (`made`); from then on the tree is this job's.
  awaitable<std::expected<void, std::string>> begin(std::string_view xid, PlacementRecord r, bool made) {
    executor_ = co_await boost::asio::this_coro::executor;
    record_ = std::move(r);
    auto row = co_await recordPlacement(*db_, instance_, artifactID_, xid, record_);
    if (!row) co_return std::unexpected(row.error());
    row_ = *row;
    if (made) co_return std::expected<void, std::string>{};
    co_return makeNewTree(path(record_.Swap.Next));
  }

  const PlacementRecord& record() const { return record_; }
  bool recorded() const { return row_ != 0; }
  // A record's path as the file system has it.
  std::string path(std::string_view rel) const { return rel.empty() ? std::string() : joinPath(dataDir_, rel); }

  // The transaction committed: the swap is finished, then its row deleted.
  awaitable<void> keep() {
    if (row_ == 0) co_return;
    settleSwap(dataDir_, record_, true);
    co_await forgetPlacement(db_, std::exchange(row_, 0));
  }

  void undo() {
    if (row_ == 0) return;
    settleSwap(dataDir_, record_, false);
    // A destructor cannot wait: the row is deleted on its own.
    if (executor_)
      boost::asio::co_spawn(executor_, forgetPlacement(db_, std::exchange(row_, 0)), boost::asio::detached);
  }

 private:
  std::shared_ptr<pg::Pool> db_;
  std::string dataDir_;
  std::int64_t instance_;
  std::string artifactID_;
  PlacementRecord record_;
  std::int64_t row_ = 0;
  boost::asio::any_io_executor executor_;
};

}  // namespace

DeploySet::~DeploySet() {
  if (!tree.empty()) {
    // Every file sent is in it.
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    return;
  }
  for (auto& f : files)
    if (!f.Tmp.empty()) ::unlink(f.Tmp.c_str());
}

std::string tooManyFilesMessage(std::int64_t limit) {
  return "too many files in this artifact (limit " + std::to_string(limit) + ")";
}

awaitable<std::expected<DeployOutcome, DeployError>> storeDeploy(const Server& s, const DeployPlan& plan,
                                                                 DeploySet& set) {
  const bool create = plan.ArtifactID.empty();
  auto tx = co_await s.db->begin();
  if (!tx) co_return Failed(dbError(tx.error()));
  if (auto locked = co_await lockOwner(*tx, plan.OwnerID); !locked) co_return Failed(dbError(locked.error()));

  // The artifact, locked: one deploy of it at a time.
  Artifact artifact;
  std::int64_t current = 0;  // the current version; 0 for a new artifact
  if (create) {
    auto made = co_await insertArtifact(*tx, plan.OwnerID, plan.Name);
    if (!made) co_return Failed(dbError(made.error()));
    artifact = std::move(*made);
  } else {
    auto row = co_await tx->queryRow(
        "SELECT id::text, owner_id, name, created_at, updated_at, version FROM artifacts "
        "WHERE id = $1 AND owner_id = $2 FOR UPDATE",
        plan.ArtifactID, plan.OwnerID);
    if (!row) {
      if (row.error().noRows) co_return Failed(DeployError{DeployError::Code::NotFound, {}, {}, {}, {}});
      co_return Failed(dbError(row.error()));
    }
    artifact = artifactOfRow(*row);
    current = row->int64(5);
  }
  const std::string dir = s.artifactDir(artifact.ID);
  if (!create) {
    // What an earlier placement left unsettled is put right before the folder is looked at.
    if (auto settled = co_await settleArtifactPlacements(*tx, s.cfg.DataDir, artifact.ID); !settled)
      co_return Failed(dbError(settled.error()));
  }

  auto currentRows = co_await currentRowsOf(*tx, artifact.ID);
  if (!currentRows) co_return Failed(dbError(currentRows.error()));

  // Where files that are not sent come from: the current version, or the one restored.
  const StoredRows* source = &*currentRows;
  std::string sourceDir = dir;
  StoredRows restored;
  if (plan.FromVersion != 0 && plan.FromVersion != current) {
    auto kept = co_await tx->query("SELECT 1 FROM artifact_versions WHERE artifact_id = $1 AND version = $2",
                                   artifact.ID, plan.FromVersion);
    if (!kept) co_return Failed(dbError(kept.error()));
    if (!kept->next()) co_return Failed(DeployError{DeployError::Code::VersionNotFound, {}, {}, {}, {}});
    auto rows = co_await versionRowsOf(*tx, artifact.ID, plan.FromVersion);
    if (!rows) co_return Failed(dbError(rows.error()));
    restored = std::move(*rows);
    source = &restored;
    sourceDir = versionDir(s.cfg.DataDir, artifact.ID, plan.FromVersion);
  }

  // The new set: the files sent (a later one at the same path wins), then
  // what is taken over. `linked` marks the files whose bytes come from the source.
  std::map<std::string, std::size_t> byPath;
  std::vector<DeployFile>& files = set.files;
  // The files sent are in the tree they were written into, at their paths.
  const bool built = !set.tree.empty();
  std::vector<bool> linked;
  {
    std::vector<DeployFile> sent;
    for (auto& f : files) {
      auto [it, fresh] = byPath.try_emplace(f.Path, sent.size());
      if (fresh) {
        sent.push_back(std::move(f));
      } else {
        // (A built tree holds one file per path: nothing of it is dropped.)
        if (!built && !sent[it->second].Tmp.empty()) ::unlink(sent[it->second].Tmp.c_str());
        sent[it->second] = std::move(f);
      }
      f.Tmp.clear();
    }
    files = std::move(sent);
  }
  const std::int64_t uploaded = static_cast<std::int64_t>(files.size());
  linked.assign(files.size(), false);
  std::vector<std::string> missing;
  const auto takeOver = [&](const std::string& path, const StoredRow& row) {
    byPath[path] = files.size();
    files.push_back(DeployFile{path, row.Size, row.ContentType, row.Sha256, {}});
    linked.push_back(true);
  };
  if (plan.FromVersion != 0) {
    for (const auto& [path, row] : *source) takeOver(path, row);
  } else if (plan.Wanted) {
    for (const auto& [path, hash] : *plan.Wanted) {
      if (byPath.contains(path)) continue;
      auto it = source->find(path);
      if (it == source->end() || it->second.Sha256 != hash) {
        missing.push_back(path);
        continue;
      }
      takeOver(path, it->second);
    }
  }
  if (!missing.empty()) co_return Failed(DeployError{DeployError::Code::Missing, {}, std::move(missing), {}, {}});
  const std::int64_t reused = static_cast<std::int64_t>(files.size()) - uploaded;

  const auto count = static_cast<std::int64_t>(files.size());
  if (count > s.cfg.MaxFilesPerArtifact) {
    co_return Failed(DeployError{DeployError::Code::TooManyFiles, {}, {}, tooManyFilesMessage(s.cfg.MaxFilesPerArtifact), {}});
  }
  {
    PathSet paths;
    for (const auto& f : files)
      if (paths.add(f.Path, f.Path)) co_return Failed(DeployError{DeployError::Code::Conflict, {}, {}, f.Path, {}});
  }

  // The quota counts the new set in place of the current one.
  std::int64_t currentBytes = 0, newBytes = 0;
  for (const auto& [path, row] : *currentRows) currentBytes += row.Size;
  for (const auto& f : files) newBytes += f.Size;
  auto used = co_await quotaUsage(*tx, plan.OwnerID);
  if (!used) co_return Failed(dbError(used.error()));
  if (const std::int64_t total = *used - currentBytes + newBytes; total > s.cfg.UserQuotaBytes)
    co_return Failed(DeployError{DeployError::Code::Quota, QuotaError{total, s.cfg.UserQuotaBytes}, {}, {}, {}});

  std::int64_t removed = 0;
  for (const auto& [path, row] : *currentRows) removed += byPath.contains(path) ? 0 : 1;

  auto next = co_await tx->queryRow(
      "SELECT GREATEST($2::int, COALESCE(max(version), 0)) + 1 FROM artifact_versions WHERE artifact_id = $1",
      artifact.ID, current);
  if (!next) co_return Failed(dbError(next.error()));
  const std::int64_t version = next->int64(0);

  // --- rows
  if (!plan.Preview) {
    if (current != 0) {
      // The version being replaced keeps its set as it is now.
      auto kept = co_await tx->exec(
          "INSERT INTO artifact_versions(artifact_id, version, file_count, size_bytes) VALUES ($1, $2, $3, $4) "
          "ON CONFLICT (artifact_id, version) DO UPDATE SET file_count = EXCLUDED.file_count, "
          "size_bytes = EXCLUDED.size_bytes",
          artifact.ID, current, static_cast<std::int64_t>(currentRows->size()), currentBytes);
      if (!kept) co_return Failed(dbError(kept.error()));
      auto copied = co_await tx->exec(
          "INSERT INTO version_files(artifact_id, version, path, size_bytes, content_type, sha256) "
          "SELECT artifact_id, $2, path, size, content_type, sha256 FROM files WHERE artifact_id = $1 "
          "ON CONFLICT (artifact_id, version, path) DO UPDATE SET size_bytes = EXCLUDED.size_bytes, "
          "content_type = EXCLUDED.content_type, sha256 = EXCLUDED.sha256",
          artifact.ID, current);
      if (!copied) co_return Failed(dbError(copied.error()));
      auto stale = co_await tx->exec(
          "DELETE FROM version_files v WHERE v.artifact_id = $1 AND v.version = $2 AND NOT EXISTS "
          "(SELECT 1 FROM files f WHERE f.artifact_id = v.artifact_id AND f.path = v.path)",
          artifact.ID, current);
      if (!stale) co_return Failed(dbError(stale.error()));
    }
    if (auto cleared = co_await tx->exec("DELETE FROM files WHERE artifact_id = $1", artifact.ID); !cleared)
      co_return Failed(dbError(cleared.error()));
    if (auto ins = co_await insertRows(*tx, false, artifact.ID, version, files); !ins)
      co_return Failed(dbError(ins.error()));
    auto row = co_await tx->queryRow(
        "UPDATE artifacts SET version = $2, updated_at = now() WHERE id = $1 "
        "RETURNING id::text, owner_id, name, created_at, updated_at",
        artifact.ID, version);
    if (!row) co_return Failed(dbError(row.error()));
    artifact = artifactOfRow(*row);
  }
  if (auto made = co_await tx->exec(
          "INSERT INTO artifact_versions(artifact_id, version, file_count, size_bytes) VALUES ($1, $2, $3, $4)",
          artifact.ID, version, count, newBytes);
      !made)
    co_return Failed(dbError(made.error()));
  if (plan.Preview) {
    if (auto ins = co_await insertRows(*tx, true, artifact.ID, version, files); !ins)
      co_return Failed(dbError(ins.error()));
  }

  // Versions past VERSIONS_KEPT go; a preview keeps at least itself.
  const std::int64_t currentAfter = plan.Preview ? current : version;
  const std::int64_t keep = plan.Preview ? std::max<std::int64_t>(s.cfg.VersionsKept, 1) : s.cfg.VersionsKept;
  auto pruned = co_await tx->query(
      "DELETE FROM artifact_versions WHERE artifact_id = $1 AND version IN (SELECT version FROM artifact_versions "
      "WHERE artifact_id = $1 AND version <> $2 ORDER BY version DESC OFFSET $3) RETURNING version",
      artifact.ID, currentAfter, keep);
  if (!pruned) co_return Failed(dbError(pruned.error()));
  const std::string& data = s.cfg.DataDir;
  PlacementRecord record;
  record.Kind = kPlaceSwap;
  record.Folder = relativeToData(data, dir);
  record.NewFolder = create;
  record.Swap.Preview = plan.Preview;
  bool oldPruned = false;
  while (pruned->next()) {
    const std::int64_t v = pruned->int64(0);
    if (v == current) oldPruned = true;
    record.Swap.Pruned.push_back(relativeToData(data, versionDir(data, artifact.ID, v)));
  }
  if (plan.Preview) {
    record.Swap.Aside = relativeToData(data, versionDir(data, artifact.ID, version));
  } else if (current != 0 && !oldPruned) {
    record.Swap.Aside = relativeToData(data, versionDir(data, artifact.ID, current));
  }

  ArtifactJSON reply;
  {
    auto summary = co_await artifactSummary(s, *tx, artifact);
    if (!summary) co_return Failed(dbError(summary.error()));
    reply = std::move(*summary);
  }
  auto xid = co_await transactionID(*tx);
  if (!xid) co_return Failed(dbError(xid.error()));

  // --- the new tree, then the swap; nothing has moved before the record is written
  const std::string staging = s.stagingDir();
  if (auto made = ensureDir(staging); !made) co_return Failed(filesError(made.error()));
  record.Swap.Next = relativeToData(data, built ? set.tree : joinPath(staging, freshName("tree-")));
  record.Swap.Held = relativeToData(data, joinPath(staging, freshName("held-")));
  struct stat folderStat {};
  record.Swap.Old = !plan.Preview && ::lstat(dir.c_str(), &folderStat) == 0;
  if (!built) {
    for (const auto& f : files)
      if (!f.Tmp.empty()) record.Swap.Staged.push_back(relativeToData(data, f.Tmp));
  }
  TreeJob job(s, artifact.ID);
  auto begun = co_await job.begin(*xid, std::move(record), built);
  if (built && job.recorded()) set.tree.clear();  // settling the record removes or keeps it now
  if (!begun) co_return Failed(filesError(begun.error()));
  const PlacementRecord& r = job.record();
  const std::string tree = job.path(r.Swap.Next), held = job.path(r.Swap.Held), aside = job.path(r.Swap.Aside);
  std::vector<std::string> toLink;
  for (std::size_t i = 0; i < files.size(); ++i) {
    DeployFile& f = files[i];
    // A file sent with the bytes of the file at its path is shared, not stored twice.
    if (!linked[i]) {
      auto it = currentRows->find(f.Path);
      if (plan.FromVersion == 0 && it != currentRows->end() && !f.Sha256.empty() && it->second.Sha256 == f.Sha256 &&
          it->second.Size == f.Size && ::access(storedFile(dir, f.Path).c_str(), F_OK) == 0) {
        linked[i] = true;
      }
    }
    if (linked[i]) {
      if (built && !f.Tmp.empty()) {
        // The bytes written for it give way to the link.
        if (::unlink(f.Tmp.c_str()) != 0)
          co_return Failed(filesError("unlink " + f.Tmp + ": " + std::strerror(errno)));
        f.Tmp.clear();
      }
      toLink.push_back(f.Path);
      continue;
    }
    if (built) {
      f.Tmp.clear();  // in place already
      continue;
    }
    const std::string dest = storedFile(tree, f.Path);
    if (!within(tree, dest)) co_return Failed(filesError("unsafe path " + foundation::quoted(f.Path)));
    if (auto made = ensureDir(std::filesystem::path(dest).parent_path().string()); !made)
      co_return Failed(filesError(made.error()));
    if (::rename(f.Tmp.c_str(), dest.c_str()) != 0)
      co_return Failed(filesError("rename to " + dest + ": " + std::strerror(errno)));
    f.Tmp.clear();
  }
  if (!toLink.empty()) {
    // Reused files live in the source version; a preview of the current set links from it too.
    if (auto done = linkFiles(sourceDir, tree, toLink); !done) co_return Failed(filesError(done.error()));
  }
  if (plan.Preview) {
    // The artifact folder stays; the new tree becomes the version's folder.
    if (auto made = ensureDir(std::filesystem::path(aside).parent_path().string()); !made)
      co_return Failed(filesError(made.error()));
    if (::rename(tree.c_str(), aside.c_str()) != 0)
      co_return Failed(filesError("rename to " + aside + ": " + std::strerror(errno)));
  } else {
    if (auto put = putInPlace(dir, tree, held); !put) co_return Failed(filesError(put.error()));
    // The old tree is in its kept place before the owner's lock is released
    // (else settling after the commit moves it).
    const std::string& old = ::access(tree.c_str(), F_OK) == 0 ? tree : held;
    if (!aside.empty() && r.Swap.Old && ::access(old.c_str(), F_OK) == 0) {
      if (auto made = ensureDir(std::filesystem::path(aside).parent_path().string()); made) {
        std::error_code ec;
        std::filesystem::remove_all(aside, ec);
        ::rename(old.c_str(), aside.c_str());
      }
    }
  }

  // Read while the owner's lock still holds the new tree where it was put.
  std::vector<std::string> warnings = site_rules::siteRulesWarnings(plan.Preview ? aside : dir);
  if (auto committed = co_await tx->commit(); !committed) co_return Failed(dbError(committed.error()));
  co_await job.keep();

  DeployOutcome out;
  out.Warnings = std::move(warnings);
  out.Artifact = std::move(reply);
  out.Version = version;
  out.Files = count;
  out.Uploaded = uploaded;
  out.Reused = reused;
  out.Removed = removed;
  co_return out;
}

std::string deployReply(const DeployOutcome& d) {
  foundation::JsonWriter w;
  w.beginObject().key("artifact");
  writeArtifactJSON(w, d.Artifact);
  w.key("deploy").beginObject();
  w.key("version").integer(d.Version);
  w.key("files").integer(d.Files);
  w.key("uploaded").integer(d.Uploaded);
  w.key("reused").integer(d.Reused);
  w.key("removed").integer(d.Removed);
  w.key("warnings").beginArray();
  for (const auto& line : d.Warnings) w.string(line);
  w.endArray();
  w.endObject();
  w.endObject();
  return w.take();
}

void writeDeployError(http::Response& res, const DeployError& e) {
  using C = DeployError::Code;
  switch (e.code) {
    case C::NotFound: foundation::writeErr(res, 404, "artifact not found"); return;
    case C::VersionNotFound: foundation::writeErr(res, 404, "version not found"); return;
    case C::Quota: foundation::writeErr(res, 413, e.Quota.message()); return;
    case C::TooManyFiles: foundation::writeErr(res, 413, e.Message); return;
    case C::BadRequest: foundation::writeErr(res, 400, e.Message); return;
    case C::Conflict:
      foundation::writeErr(res, 409, "path conflicts with an existing file or folder: " + e.Message);
      return;
    case C::Missing: {
      foundation::JsonWriter w;
      w.beginObject();
      w.key("error").string("missing files");
      w.key("missing").beginArray();
      for (const auto& p : e.Missing) w.string(p);
      w.endArray();
      w.endObject();
      foundation::writeJSON(res, 409, w);
      return;
    }
    case C::Files: foundation::writeErr(res, 500, "could not store files"); return;
    case C::Database: break;
  }
  foundation::writeErr(res, 500, "database error");
}

}  // namespace store
