#include "store/consistency_check.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/workers.h"
#include "platform/text/json.h"
#include "store/artifacts.h"
#include "store/paths.h"

namespace store {

namespace {

namespace fs = std::filesystem;
using Done = std::expected<void, pg::Error>;

std::string versionLabel(std::int64_t version) { return "version " + std::to_string(version); }

// "css/a.css", or "version 3: css/a.css" for a kept version's file.
std::string inTree(std::int64_t version, std::string_view path) {
  return version == 0 ? std::string(path) : versionLabel(version) + ": " + std::string(path);
}

std::string files(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The canonical text of a UUID, as artifact folders are named.
bool isArtifactID(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A version folder's number; nothing for a name no version folder has.
std::optional<std::int64_t> versionOfFolder(std::string_view name) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  if (ec != std::errc() || end != name.data() + name.size() || v <= 0 || name.front() == '0') return std::nullopt;
  return v;
}

// The folders below `dir` whose names `pick` takes.
template <class Pick>
auto foldersIn(const std::string& dir, Pick pick) {
  std::set<typename std::invoke_result_t<Pick, std::string_view>::value_type> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code typeEc;
    if (!e.is_directory(typeEc) || e.is_symlink(typeEc)) continue;
    if (auto v = pick(e.path().filename().string())) out.insert(*v);
  }
  return out;
}

std::optional<std::string> asArtifactID(std::string_view name) {
  return isArtifactID(name) ? std::optional<std::string>(name) : std::nullopt;
}

// --- one artifact, under its locks

struct Locked {
  bool Found = false;  // the row still exists
  bool Busy = false;   // a placement of it is not settled
  ArtifactState State;
};

awaitable<std::expected<Locked, pg::Error>> readLocked(pg::Tx& tx, std::int64_t ownerID, const std::string& id) {
  Locked out;
  if (auto owner = co_await lockOwner(tx, ownerID); !owner) co_return std::unexpected(owner.error());
  auto row = co_await tx.query("SELECT version FROM artifacts WHERE id = $1 FOR UPDATE", id);
  if (!row) co_return std::unexpected(row.error());
  if (!row->next()) co_return out;
  out.Found = true;
  out.State.ID = id;
  out.State.Current = row->int64(0);
  // A placement's files and rows agree only once it is settled; its own
  // instance or recovery does that, not this check.
  auto placed = co_await tx.query("SELECT 1 FROM placements WHERE artifact_id = $1 LIMIT 1", id);
  if (!placed) co_return std::unexpected(placed.error());
  if (placed->next()) {
    out.Busy = true;
    co_return out;
  }
  auto rows = co_await tx.query("SELECT path, size FROM files WHERE artifact_id = $1", id);
  if (!rows) co_return std::unexpected(rows.error());
  while (rows->next()) out.State.Files[std::string(rows->text(0))] = rows->int64(1);
  auto kept = co_await tx.query(
      "SELECT version, file_count FROM artifact_versions WHERE artifact_id = $1 AND version <> $2", id,
      out.State.Current);
  if (!kept) co_return std::unexpected(kept.error());
  while (kept->next()) out.State.KeptRows[kept->int64(0)].FileCount = kept->int64(1);
  auto keptFiles = co_await tx.query(
      "SELECT version, path, size_bytes FROM version_files WHERE artifact_id = $1 AND version <> $2", id,
      out.State.Current);
  if (!keptFiles) co_return std::unexpected(keptFiles.error());
  while (keptFiles->next()) {
    auto it = out.State.KeptRows.find(keptFiles->int64(0));
    if (it != out.State.KeptRows.end()) it->second.Files[std::string(keptFiles->text(1))] = keptFiles->int64(2);
  }
  co_return out;
}

// Reads the artifact's trees into `a`, off the I/O thread: a tree may hold
// many thousands of files.
awaitable<void> readTrees(const std::string& dataDir, ArtifactState& a) {
  std::function<void()> work = [&dataDir, &a] {
    a.Folder = readTree(artifactDir(dataDir, a.ID));
    const std::string versions = versionsDir(dataDir, a.ID);
    for (std::int64_t v : foldersIn(versions, versionOfFolder))
      if (auto tree = readTree(versionDir(dataDir, a.ID, v))) a.VersionFolders[v] = std::move(*tree);
  };
  co_await runtime::runOnCpuPool(std::move(work));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void logRepair(const CheckProblem& p) {
  logging::line("check: artifact " + p.Artifact + ": " + p.Kind + ": " + p.Detail + ": repaired");
}

// Puts one problem right on `tx`, which holds the artifact's locks; false
// when it is not one that repair takes, or it no longer stands.
awaitable<std::expected<bool, pg::Error>> repairOne(pg::Tx& tx, const std::string& dataDir, const CheckProblem& p,
                                                    std::int64_t current) {
  if (!repairable(p, current)) co_return false;
  const std::string folder = versionDir(dataDir, p.Artifact, p.Version);
  if (p.Kind == kVersionTreeMissing) {
    if (exists(folder)) co_return false;
    auto gone = co_await tx.exec("DELETE FROM artifact_versions WHERE artifact_id = $1 AND version = $2", p.Artifact,
                                 p.Version);
    if (!gone) co_return std::unexpected(gone.error());
    co_return *gone > 0;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  co_return !ec;
}

// Checks (and repairs) one artifact; false when its row is gone meanwhile.
awaitable<std::expected<bool, pg::Error>> checkArtifact(pg::Pool& db, const std::string& dataDir, std::int64_t ownerID,
                                                        const std::string& id, bool repair, CheckReport& report) {
  auto tx = co_await db.begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto locked = co_await readLocked(*tx, ownerID, id);
  if (!locked) co_return std::unexpected(locked.error());
  if (!locked->Found) co_return false;
  if (locked->Busy) {
    report.Problems.push_back(
        CheckProblem{id, std::string(kChangeInProgress), "a deploy or upload has not finished; not checked", 0});
    co_return true;
  }
  ArtifactState& a = locked->State;
  co_await readTrees(dataDir, a);
  ++report.ArtifactsChecked;
  for (auto& p : artifactProblems(a)) {
    bool fixed = false;
    if (repair) {
      auto done = co_await repairOne(*tx, dataDir, p, a.Current);
      if (!done) co_return std::unexpected(done.error());
      fixed = *done;
    }
    if (fixed) {
      logRepair(p);
      report.Repaired.push_back(std::move(p));
    } else {
      report.Problems.push_back(std::move(p));
    }
  }
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(committed.error());
  co_return true;
}

// --- folders that no artifact row names

// Whether a row or a placement names the artifact now. A new artifact's
// placement row is committed before its folder is made and deleted only
// after its artifact row is committed, so a folder seen before this query
// that it finds named by neither belongs to no deploy or upload, and none
// can come to claim it (a new artifact's id is drawn at random).
awaitable<std::expected<bool, pg::Error>> claimed(pg::Pool& db, const std::string& id) {
  auto row = co_await db.queryRow(
      "SELECT EXISTS (SELECT 1 FROM artifacts WHERE id = $1::uuid) OR "
      "EXISTS (SELECT 1 FROM placements WHERE artifact_id = $1::uuid)",
      id);
  if (!row) co_return std::unexpected(row.error());
  co_return row->boolean(0);
}

awaitable<std::expected<void, pg::Error>> checkUnclaimed(pg::Pool& db, const std::string& dataDir, bool repair,
                                                         CheckReport& report) {
  // Listed before the rows are read (see claimed()).
  std::set<std::string> ids;
  std::function<void()> work = [&] {
    ids = foldersIn(artifactsRoot(dataDir), asArtifactID);
    ids.merge(foldersIn(joinPath(dataDir, "versions"), asArtifactID));
  };
  co_await runtime::runOnCpuPool(std::move(work));
  for (const auto& id : ids) {
    auto named = co_await claimed(db, id);
    if (!named) co_return std::unexpected(named.error());
    if (*named) continue;
    CheckProblem p{id, std::string(kFolderWithoutRow), "no artifact row", 0};
    bool fixed = false;
    // One more look right before anything goes.
    if (repair) {
      auto still = co_await claimed(db, id);
      if (!still) co_return std::unexpected(still.error());
      if (!*still) {
        std::error_code ec1, ec2;
        fs::remove_all(artifactDir(dataDir, id), ec1);
        fs::remove_all(versionsDir(dataDir, id), ec2);
        fixed = !ec1 && !ec2;
      }
    }
    if (fixed) {
      logRepair(p);
      report.Repaired.push_back(std::move(p));
    } else {
      report.Problems.push_back(std::move(p));
    }
  }
  co_return Done{};
}

void writeProblems(text::JsonWriter& w, const std::vector<CheckProblem>& list) {
  w.beginArray();
  for (const auto& p : list) {
    w.beginObject();
    w.key("artifact").string(p.Artifact);
    w.key("kind").string(p.Kind);
    w.key("detail").string(p.Detail);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

std::vector<CheckProblem> compareTree(std::string_view artifact, std::int64_t version, const TreeSizes& recorded,
                                      const TreeSizes& onDisk) {
  std::vector<CheckProblem> out;
  const std::string id(artifact);
  auto r = recorded.begin();
  auto d = onDisk.begin();
  // Both in path order: one pass merges them.
  while (r != recorded.end() || d != onDisk.end()) {
    if (d == onDisk.end() || (r != recorded.end() && r->first < d->first)) {
      out.push_back(CheckProblem{id, std::string(kFileMissing), inTree(version, r->first), version});
      ++r;
    } else if (r == recorded.end() || d->first < r->first) {
      out.push_back(CheckProblem{id, std::string(kFileWithoutRow), inTree(version, d->first), version});
      ++d;
    } else {
      if (r->second != d->second)
        out.push_back(CheckProblem{id, std::string(kSizeDiffers),
                                   inTree(version, r->first) + ": recorded " + std::to_string(r->second) + " bytes, " +
                                       std::to_string(d->second) + " on disk",
                                   version});
      ++r;
      ++d;
    }
  }
  return out;
}

std::vector<CheckProblem> artifactProblems(const ArtifactState& a) {
  std::vector<CheckProblem> out;
  auto add = [&out](std::vector<CheckProblem> more) { out.insert(out.end(), more.begin(), more.end()); };
  if (a.Folder) {
    add(compareTree(a.ID, 0, a.Files, *a.Folder));
  } else if (!a.Files.empty()) {
    out.push_back(CheckProblem{a.ID, std::string(kFolderMissing), files(a.Files.size()) + " recorded", 0});
  }
  std::set<std::int64_t> versions;
  for (const auto& [v, kept] : a.KeptRows) versions.insert(v);
  for (const auto& [v, tree] : a.VersionFolders) versions.insert(v);
  for (std::int64_t v : versions) {
    const auto row = a.KeptRows.find(v);
    const auto folder = a.VersionFolders.find(v);
    if (row == a.KeptRows.end()) {
      std::string detail = versionLabel(v) + ": no version row";
      if (v == a.Current) detail += " (the artifact's current version)";
      out.push_back(CheckProblem{a.ID, std::string(kFolderWithoutRow), std::move(detail), v});
    } else if (folder == a.VersionFolders.end()) {
      // A version of an artifact that had no files has no folder either.
      const auto& k = row->second;
      const auto count = k.Files.empty() ? static_cast<std::size_t>(k.FileCount) : k.Files.size();
      if (count > 0)
        out.push_back(CheckProblem{a.ID, std::string(kVersionTreeMissing),
                                   versionLabel(v) + ": " + files(count) + " recorded", v});
    } else {
      add(compareTree(a.ID, v, row->second.Files, folder->second));
    }
  }
  return out;
}

bool repairable(const CheckProblem& p, std::int64_t current) {
  if (p.Kind == kVersionTreeMissing) return p.Version > 0;
  // The current version's number on a version folder: its files may be the
  // ones the current rows describe, which only a person can tell.
  if (p.Kind == kFolderWithoutRow) return p.Version == 0 ? current == 0 : p.Version != current;
  return false;
}

std::optional<TreeSizes> readTree(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  TreeSizes out;
  const fs::path root(dir);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code typeEc;
    const auto st = it->symlink_status(typeEc);
    if (typeEc || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(typeEc);
    if (typeEc) continue;
    out[it->path().lexically_relative(root).generic_string()] = static_cast<std::int64_t>(size);
  }
  return out;
}

boost::asio::awaitable<std::expected<CheckReport, pg::Error>> checkConsistency(pg::Pool& db, std::string dataDir,
                                                                               bool repair) {
  CheckReport report;
  auto rows = co_await db.query("SELECT id::text, owner_id FROM artifacts ORDER BY id");
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::pair<std::string, std::int64_t>> artifacts;
  while (rows->next()) artifacts.emplace_back(std::string(rows->text(0)), rows->int64(1));
  for (const auto& [id, owner] : artifacts) {
    auto checked = co_await checkArtifact(db, dataDir, owner, id, repair, report);
    if (!checked) co_return std::unexpected(checked.error());
  }
  if (auto unclaimed = co_await checkUnclaimed(db, dataDir, repair, report); !unclaimed)
    co_return std::unexpected(unclaimed.error());
  co_return report;
}

std::string checkReply(const CheckReport& r) {
  text::JsonWriter w;
  w.beginObject();
  w.key("artifacts_checked").integer(r.ArtifactsChecked);
  w.key("problems");
  writeProblems(w, r.Problems);
  w.key("repaired");
  writeProblems(w, r.Repaired);
  w.endObject();
  return w.take();
}

}  // namespace store
