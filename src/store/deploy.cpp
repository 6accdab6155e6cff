#include "store/deploy.h"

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

#include "platform/text/quote.h"
#include "site_rules/site_rules.h"
#include "store/deploy_statements.h"
#include "store/fault_point.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/recovery.h"
#include "store/tree_swap.h"
#include "store/trees.h"
#include "store/unique_file.h"
#include "store/upload_budget.h"
#include "store/user_quota.h"

namespace store {

namespace {

using Failed = std::unexpected<StoreError>;

// The swap's record, kept in a row of `placements`, and the trees it names.
// The transaction commits before the trees change places, so the record in
// its row says what the commit decided: until then the swap is undone when
// this goes away; after it, it is finished (by keep(), or by whoever
// settles the row next).
class TreeJob {
 public:
  TreeJob(const Context& s, std::string artifactID)
      : db_(s.Pool), dataDir_(s.Config.DataDir), instance_(s.InstanceID.load()), artifactID_(std::move(artifactID)) {}
  TreeJob(const TreeJob&) = delete;
  TreeJob& operator=(const TreeJob&) = delete;
  ~TreeJob() {
    if (!asked_) undo();
  }

  // Writes the record, then makes the new tree's folder unless it is there
  // (`made`); from then on the tree is this job's.
  awaitable<std::expected<void, std::string>> begin(std::string_view xid, PlacementRecord r, bool made) {
    executor_ = co_await boost::asio::this_coro::executor;
    xid_ = std::string(xid);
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

  // Locks the record's row on a connection of its own, just before the
  // commit is asked for. Between the commit and the swap the owner's lock
  // is free: a change to the artifact that comes then waits on this row
  // before it settles the folder, and recovery passes it by.
  awaitable<std::expected<void, std::string>> hold() {
    auto tx = co_await db_->begin();
    if (!tx) co_return std::unexpected("placement lock: " + tx.error().message);
    auto row = co_await tx->query("SELECT id FROM placements WHERE id = $1 FOR UPDATE", row_);
    if (!row) co_return std::unexpected("placement lock: " + row.error().message);
    if (!row->next()) co_return std::unexpected(std::string("placement lock: the record is gone"));
    guard_.emplace(std::move(*tx));
    co_return std::expected<void, std::string>{};
  }

  // The commit is asked for next: from here the record's row decides.
  void committing() { asked_ = true; }

  // The transaction committed: the trees change places, the row's lock is
  // let go, and the row is deleted once what was cached from the new rows
  // over the old tree has been made stale.
  awaitable<void> keep() {
    if (row_ == 0) co_return;
    co_await faultPoint("deploy-committed");
    settleSwap(dataDir_, record_, true);
    co_await release();
    if (!record_.Swap.Preview) co_await markContentChanged(*db_, artifactID_);
    co_await forgetPlacement(db_, std::exchange(row_, 0));
  }

  // The commit's answer did not come: the database says how it ended; one
  // it cannot tell yet is left to whoever settles the row next.
  awaitable<void> settleUnknown() {
    std::string status;
    if (guard_) {
      auto row = co_await guard_->queryRow("SELECT coalesce(txid_status($1)::text, 'unknown')", xid_);
      if (row) status = row->text(0);
    }
    if (status == "committed") {
      co_await keep();
    } else if (status == "aborted") {
      undo();
      co_await release();
    } else {
      co_await release();
    }
  }

 private:
  void undo() {
    if (row_ == 0) return;
    settleSwap(dataDir_, record_, false);
    // A destructor cannot wait: the row is deleted on its own.
    if (executor_)
      boost::asio::co_spawn(executor_, forgetPlacement(db_, std::exchange(row_, 0)), boost::asio::detached);
  }

  awaitable<void> release() {
    if (!guard_) co_return;
    if (auto done = co_await guard_->commit(); !done) co_await guard_->rollback();
    guard_.reset();
  }

  std::shared_ptr<pg::Pool> db_;
  std::string dataDir_;
  std::int64_t instance_;
  std::string artifactID_;
  std::string xid_;
  PlacementRecord record_;
  std::int64_t row_ = 0;
  bool asked_ = false;
  std::optional<pg::Tx> guard_;
  boost::asio::any_io_executor executor_;
};

// The artifact whose set is replaced, made or locked (one deploy of it at a
// time), with its current version: 0 for a new artifact.
awaitable<std::expected<LockedArtifact, StoreError>> openArtifact(const Context& s, pg::Querier& tx,
                                                                  const DeployPlan& plan) {
  if (auto owner = co_await lockOwner(tx, plan.OwnerID); !owner) co_return Failed(StoreError::database(owner.error()));
  if (plan.ArtifactID.empty()) {
    // Counted under the owner's lock, as uploads count: deploys that each
    // passed the count read before their bodies come here one at a time.
    auto count = co_await artifactCount(tx, plan.OwnerID);
    if (!count) co_return Failed(StoreError::database(count.error()));
    if (auto refused = refuseNewArtifact(s, *count)) co_return Failed(std::move(*refused));
    auto made = co_await insertArtifact(tx, plan.OwnerID, plan.Name);
    if (!made) co_return Failed(StoreError::database(made.error()));
    co_return LockedArtifact{std::move(*made), 0};
  }
  auto locked = co_await lockArtifactForDeploy(tx, plan.ArtifactID, plan.OwnerID);
  if (!locked) co_return Failed(locked.error().noRows ? StoreError::notFound() : StoreError::database(locked.error()));
  // What an earlier placement left unsettled is put right before the folder is looked at.
  if (auto settled = co_await settleArtifactPlacements(tx, s.Config.DataDir, locked->Row.ID); !settled)
    co_return Failed(StoreError::database(settled.error()));
  co_return std::move(*locked);
}

// The stored sets a deploy reads: the current one, and where files that are
// not sent come from (the current version, or the one restored) with its folder.
struct Sources {
  StoredRows Current;
  StoredRows Restored;
  bool Restoring = false;
  std::string Dir;
  const StoredRows& source() const { return Restoring ? Restored : Current; }
};

awaitable<std::expected<Sources, StoreError>> readSources(const Context& s, pg::Querier& tx, const std::string& id,
                                                          std::int64_t fromVersion, std::int64_t current) {
  Sources out;
  auto rows = co_await currentRows(tx, id);
  if (!rows) co_return Failed(StoreError::database(rows.error()));
  out.Current = std::move(*rows);
  out.Dir = artifactDir(s, id);
  if (fromVersion == 0 || fromVersion == current) co_return std::move(out);
  auto kept = co_await versionKept(tx, id, fromVersion);
  if (!kept) co_return Failed(StoreError::database(kept.error()));
  if (!*kept) co_return Failed(StoreError::versionNotFound());
  auto restored = co_await versionRows(tx, id, fromVersion);
  if (!restored) co_return Failed(StoreError::database(restored.error()));
  out.Restored = std::move(*restored);
  out.Restoring = true;
  out.Dir = versionDir(s.Config.DataDir, id, fromVersion);
  co_return std::move(out);
}

// The new version's rows and the replaced one's as a kept version.
// `artifact` becomes the row as the deploy leaves it.
awaitable<std::expected<void, StoreError>> writeVersionRows(
    pg::Querier& tx, const DeployPlan& plan, Artifact& artifact, std::int64_t current,
    std::int64_t version, const Sources& src, const NewSet& next, const std::vector<DeployFile>& files) {
  if (!plan.Preview) {
    if (current != 0) {
      // The version being replaced keeps its set as it is now.
      const auto count = static_cast<std::int64_t>(src.Current.size());
      if (auto kept = co_await keepCurrentSet(tx, artifact.ID, current, count, next.CurrentBytes); !kept)
        co_return Failed(StoreError::database(kept.error()));
    }
    if (auto replaced = co_await replaceCurrentRows(tx, artifact.ID, files); !replaced)
      co_return Failed(StoreError::database(replaced.error()));
    auto row = co_await setCurrentVersion(tx, artifact.ID, version);
    if (!row) co_return Failed(StoreError::database(row.error()));
    artifact = std::move(*row);
  }
  const auto count = static_cast<std::int64_t>(files.size());
  if (auto made = co_await insertVersion(tx, artifact.ID, version, count, next.Bytes); !made)
    co_return Failed(StoreError::database(made.error()));
  if (plan.Preview) {
    if (auto rows = co_await insertVersionRows(tx, artifact.ID, version, files); !rows)
      co_return Failed(StoreError::database(rows.error()));
  }
  co_return std::expected<void, StoreError>{};
}

// The plan's alias, pointed at `version`; then the versions pruned past
// VERSIONS_KEPT (a preview keeps at least itself; versions an alias points
// at stay, uncounted) and past the owner's history limit, the new version
// spared. The versions pruned of this artifact, and of the owner's others.
struct Pruned {
  std::vector<std::int64_t> Own;
  std::vector<KeptVersion> Others;
};
awaitable<std::expected<Pruned, StoreError>> pointAndPrune(const Context& s, pg::Querier& tx, const DeployPlan& plan,
                                                           const std::string& id, std::int64_t current,
                                                           std::int64_t version, std::optional<Alias>& alias) {
  if (plan.Alias) {
    AliasRequest a = *plan.Alias;
    a.Version = version;
    auto written = co_await writeAlias(s, tx, id, version, a);
    if (!written) co_return Failed(std::move(written.error()));
    alias = std::move(*written);
  }
  const std::int64_t currentAfter = plan.Preview ? current : version;
  const std::int64_t keep = plan.Preview ? std::max<std::int64_t>(s.Config.VersionsKept, 1) : s.Config.VersionsKept;
  auto own = co_await pruneVersions(tx, id, currentAfter, keep);
  if (!own) co_return Failed(StoreError::database(own.error()));
  Pruned out;
  out.Own = std::move(*own);
  const KeptVersion made{id, version};
  auto fitted = co_await fitHistory(s, tx, plan.OwnerID, made);
  if (!fitted) co_return Failed(std::move(fitted.error()));
  for (auto& k : *fitted) {
    if (k.ArtifactID == id)
      out.Own.push_back(k.Version);
    else
      out.Others.push_back(std::move(k));
  }
  co_return out;
}

// A deploy of the current set: no version is made and nothing is written
// but the plan's alias, which points at the current version.
awaitable<std::expected<DeployOutcome, StoreError>> keepUnchanged(const Context& s, pg::Tx& tx, const DeployPlan& plan,
                                                                  const Artifact& artifact, std::int64_t current,
                                                                  std::int64_t files) {
  DeployOutcome out;
  if (plan.Alias) {
    AliasRequest a = *plan.Alias;
    a.Version = current;
    auto written = co_await writeAlias(s, tx, artifact.ID, current, a);
    if (!written) co_return Failed(std::move(written.error()));
    out.Alias = std::move(*written);
  }
  auto reply = co_await artifactSummary(s, tx, artifact);
  if (!reply) co_return Failed(StoreError::database(reply.error()));
  if (auto committed = co_await tx.commit(); !committed) co_return Failed(StoreError::database(committed.error()));
  out.Warnings = site_rules::siteRulesWarnings(artifactDir(s, artifact.ID));
  out.Artifact = std::move(*reply);
  out.Version = current;
  out.Files = files;
  out.Reused = files;
  out.Unchanged = true;
  co_return out;
}

// The swap's record: the trees it names (the new one in `staging` unless the
// set came as one), where the current tree goes (a kept version's folder
// unless that version is pruned; for a preview the new tree goes to its own),
// the folders pruned and the staged files it moves.
PlacementRecord swapRecord(const Context& s, const DeployPlan& plan, const std::string& id, std::int64_t current,
                           std::int64_t version, const std::vector<std::int64_t>& pruned, const DeploySet& set,
                           const std::string& staging) {
  const std::string& data = s.Config.DataDir;
  const std::string dir = artifactDir(s, id);
  PlacementRecord r;
  r.Kind = kPlaceSwap;
  r.Folder = relativeToData(data, dir);
  r.NewFolder = plan.ArtifactID.empty();
  r.Swap.Preview = plan.Preview;
  for (const std::int64_t v : pruned) r.Swap.Pruned.push_back(relativeToData(data, versionDir(data, id, v)));
  const bool oldPruned = std::ranges::find(pruned, current) != pruned.end();
  if (plan.Preview) {
    r.Swap.Aside = relativeToData(data, versionDir(data, id, version));
  } else if (current != 0 && !oldPruned) {
    r.Swap.Aside = relativeToData(data, versionDir(data, id, current));
  }
  const bool built = !set.tree.empty();
  r.Swap.Next = relativeToData(data, built ? set.tree : joinPath(staging, freshName("tree-")));
  r.Swap.Held = relativeToData(data, joinPath(staging, freshName("held-")));
  struct stat folderStat {};
  r.Swap.Old = !plan.Preview && ::lstat(dir.c_str(), &folderStat) == 0;
  r.Swap.AsideLinked = r.Swap.Old && !r.Swap.Aside.empty();
  if (!built) {
    for (const auto& f : set.files)
      if (!f.Tmp.empty()) r.Swap.Staged.push_back(relativeToData(data, f.Tmp));
  }
  return r;
}

// Puts every file of the new set into `tree`: a link for one taken over, or
// sent with the bytes the current tree holds at its path; a staged file
// moved in, or left where it is when the tree came `built`.
std::expected<void, StoreError> fillTree(const std::string& tree, const std::string& dir, const Sources& src,
                                         const NewSet& next, std::vector<DeployFile>& files, bool built) {
  std::vector<std::string> toLink;
  for (std::size_t i = 0; i < files.size(); ++i) {
    DeployFile& f = files[i];
    // A file sent with the bytes of the file at its path is shared, not stored twice.
    const bool linked = next.Origins[i] == FileOrigin::TakenOver ||
                        (next.Origins[i] == FileOrigin::SameAsCurrent &&
                         ::access(storedFile(dir, f.Path).c_str(), F_OK) == 0);
    if (linked) {
      if (built && !f.Tmp.empty()) {
        // The bytes written for it give way to the link.
        if (::unlink(f.Tmp.c_str()) != 0)
          return std::unexpected(StoreError::files("unlink " + f.Tmp + ": " + std::strerror(errno)));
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
    if (!within(tree, dest)) return std::unexpected(StoreError::files("unsafe path " + text::quoted(f.Path)));
    if (auto made = ensureDir(std::filesystem::path(dest).parent_path().string()); !made)
      return std::unexpected(StoreError::files(made.error()));
    if (::rename(f.Tmp.c_str(), dest.c_str()) != 0)
      return std::unexpected(StoreError::files("rename to " + dest + ": " + std::strerror(errno)));
    f.Tmp.clear();
  }
  // Reused files live in the source version; a preview of the current set links from it too.
  if (toLink.empty()) return {};
  if (auto done = linkFiles(src.Dir, tree, toLink); !done) return std::unexpected(StoreError::files(done.error()));
  if (!src.Restoring) return {};
  // Restored files whose bytes are not those the current version holds at
  // their paths date from the switch.
  std::vector<std::string> replaced;
  for (const auto& path : toLink) {
    const auto now = src.Current.find(path);
    const auto then = src.Restored.find(path);
    const bool same = now != src.Current.end() && then != src.Restored.end() && !now->second.Sha256.empty() &&
                      now->second.Sha256 == then->second.Sha256 && now->second.Size == then->second.Size;
    if (!same) replaced.push_back(path);
  }
  if (auto marked = markReplaced(tree, replaced); !marked) return std::unexpected(StoreError::files(marked.error()));
  return {};
}

// What the rows name at the commit is complete on disk before it, where no
// visitor is sent until the rows name it: a preview's new tree in its
// version's folder; the replaced version's folder, kept, as hard links of
// the current tree's files. The new tree itself stays in the staging
// folder: it takes the artifact folder's place only once committed.
std::expected<void, StoreError> prepareKeptTrees(const PlacementRecord& r, const std::string& dir,
                                                 const std::string& tree, const std::string& aside,
                                                 const StoredRows& current) {
  if (aside.empty() || (!r.Swap.Preview && !r.Swap.AsideLinked)) return {};
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);  // nothing of a kept version stands there before it is kept
  if (r.Swap.Preview) {
    if (auto made = ensureDir(std::filesystem::path(aside).parent_path().string()); !made)
      return std::unexpected(StoreError::files(made.error()));
    if (::rename(tree.c_str(), aside.c_str()) != 0)
      return std::unexpected(StoreError::files("rename to " + aside + ": " + std::strerror(errno)));
    return {};
  }
  if (auto made = ensureDir(aside); !made) return std::unexpected(StoreError::files(made.error()));
  std::vector<std::string> paths;
  paths.reserve(current.size());
  for (const auto& [path, row] : current) paths.push_back(path);
  if (auto linked = linkFiles(dir, aside, paths); !linked) return std::unexpected(StoreError::files(linked.error()));
  return {};
}

// The planned set becomes `set`'s; staged files of paths sent again are deleted.
void adoptPlan(DeploySet& set, NewSet& next) {
  // (A built tree holds one file per path: nothing of it is dropped.)
  if (set.tree.empty())
    for (const auto& tmp : next.Superseded) ::unlink(tmp.c_str());
  set.files = std::move(next.Files);
}

}  // namespace

// Removes what storeDeploy has not taken over. It clears tree once the record covers it, and Tmp
// once a file is in place. The temporary file of an upload that was linked instead of stored still
// has its Tmp set and is unlinked here.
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

awaitable<std::expected<DeployOutcome, StoreError>> storeDeploy(const Context& s, const DeployPlan& plan,
                                                                 DeploySet& set) {
  auto tx = co_await s.Pool->begin();
  if (!tx) co_return Failed(StoreError::database(tx.error()));
  auto opened = co_await openArtifact(s, *tx, plan);
  if (!opened) co_return Failed(std::move(opened.error()));
  Artifact artifact = std::move(opened->Row);
  const std::int64_t current = opened->Version;
  const std::string dir = artifactDir(s, artifact.ID);
  auto src = co_await readSources(s, *tx, artifact.ID, plan.FromVersion, current);
  if (!src) co_return Failed(std::move(src.error()));
  auto used = co_await quotaUsage(*tx, plan.OwnerID);
  if (!used) co_return Failed(StoreError::database(used.error()));
  auto limit = co_await userQuotaBytes(s, *tx, plan.OwnerID);
  if (!limit) co_return Failed(StoreError::database(limit.error()));

  DeployPlanInput input;
  input.Sent = set.files;
  input.Current = &src->Current;
  input.Source = &src->source();
  input.Restore = plan.FromVersion != 0;
  input.Wanted = plan.Wanted ? &*plan.Wanted : nullptr;
  input.MaxFiles = s.Config.MaxFilesPerArtifact;
  input.QuotaUsed = *used;
  input.QuotaLimit = *limit;
  auto next = planDeploy(input);
  if (!next) co_return Failed(std::move(next.error()));
  adoptPlan(set, *next);

  if (current != 0 && sameAsCurrent(set.files, src->Current)) {
    const auto count = static_cast<std::int64_t>(set.files.size());
    auto kept = co_await keepUnchanged(s, *tx, plan, artifact, current, count);
    co_return kept;
  }

  auto version = co_await nextVersion(*tx, artifact.ID, current);
  if (!version) co_return Failed(StoreError::database(version.error()));
  auto written = co_await writeVersionRows(*tx, plan, artifact, current, *version, *src, *next, set.files);
  if (!written) co_return Failed(std::move(written.error()));
  std::optional<Alias> alias;
  auto pruned = co_await pointAndPrune(s, *tx, plan, artifact.ID, current, *version, alias);
  if (!pruned) co_return Failed(std::move(pruned.error()));
  auto reply = co_await artifactSummary(s, *tx, artifact);
  if (!reply) co_return Failed(StoreError::database(reply.error()));
  auto xid = co_await transactionID(*tx);
  if (!xid) co_return Failed(StoreError::database(xid.error()));

  // --- the new tree, then the swap; nothing has moved before the record is written
  const std::string staging = instanceStagingDir(s);
  int stagingErr = 0;
  if (auto made = ensureDir(staging, &stagingErr); !made)
    co_return Failed(StoreError::files(made.error(), "make the staging folder", stagingErr));
  const bool built = !set.tree.empty();
  PlacementRecord record = swapRecord(s, plan, artifact.ID, current, *version, pruned->Own, set, staging);
  for (const auto& k : pruned->Others)
    record.Swap.Pruned.push_back(relativeToData(s.Config.DataDir, versionDir(s.Config.DataDir, k.ArtifactID, k.Version)));
  TreeJob job(s, artifact.ID);
  auto begun = co_await job.begin(*xid, std::move(record), built);
  if (built && job.recorded()) set.tree.clear();  // settling the record removes or keeps it now
  if (!begun) co_return Failed(StoreError::files(begun.error()));
  const PlacementRecord& r = job.record();
  const std::string tree = job.path(r.Swap.Next), aside = job.path(r.Swap.Aside);
  if (auto filled = fillTree(tree, dir, *src, *next, set.files, built); !filled) co_return Failed(std::move(filled.error()));
  if (auto kept = prepareKeptTrees(r, dir, tree, aside, src->Current); !kept) co_return Failed(std::move(kept.error()));
  std::vector<std::string> warnings = site_rules::siteRulesWarnings(plan.Preview ? aside : tree);

  // --- the commit decides, then the trees change places: the artifact host
  // serves the new tree only once its rows are committed
  if (auto held = co_await job.hold(); !held) co_return Failed(StoreError::files(held.error()));
  co_await faultPoint("deploy-before-commit");
  job.committing();
  if (auto committed = co_await tx->commit(); !committed) {
    co_await job.settleUnknown();
    co_return Failed(StoreError::database(committed.error()));
  }
  co_await job.keep();

  DeployOutcome out;
  out.Warnings = std::move(warnings);
  out.Artifact = std::move(*reply);
  out.Version = *version;
  out.Files = static_cast<std::int64_t>(set.files.size());
  out.Uploaded = next->Uploaded;
  out.Reused = next->Reused;
  out.Removed = next->Removed;
  out.Alias = std::move(alias);
  co_return out;
}

std::string deployReply(const foundation::Config& cfg, const DeployOutcome& d) {
  text::JsonWriter w;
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
  w.key("unchanged").boolean(d.Unchanged);
  w.key("alias");
  if (d.Alias)
    writeAliasJSON(w, cfg, d.Artifact.ID, *d.Alias);
  else
    w.null();
  w.key("version_url").string(versionURL(cfg, d.Artifact.ID, d.Version));
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace store
