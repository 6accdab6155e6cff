#include "store/upload_transaction.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "platform/text/quote.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/recovery.h"

namespace store {

namespace {

// The folders that a stored path lies in: "a" and "a/b" for "a/b/c".
std::vector<std::string> foldersOf(std::string_view path) {
  std::vector<std::string> out;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    out.emplace_back(path.substr(0, slash));
  return out;
}

// The first of the request's paths that needs a folder where an earlier one
// is a file, or a file where an earlier one needs a folder.
std::optional<std::string> conflictAmong(const std::vector<Upload>& files) {
  std::set<std::string> paths, folders;
  for (const auto& u : files) {
    const auto needed = foldersOf(u.Path);
    bool clash = folders.contains(u.Path);
    for (const auto& f : needed) clash = clash || paths.contains(f);
    if (clash) return u.Path;
    paths.insert(u.Path);
    folders.insert(needed.begin(), needed.end());
  }
  return std::nullopt;
}

// The first of the request's paths that conflicts with the artifact's stored
// files: one of them where the path needs a folder, or some below it.
awaitable<std::expected<std::optional<std::string>, pg::Error>> conflictWithStored(pg::Tx& tx,
                                                                                   const std::string& artifactID,
                                                                                   const std::string& dir,
                                                                                   const std::vector<Upload>& files) {
  std::vector<std::string> folders, asFolders;
  std::set<std::string> seen;
  for (const auto& u : files) {
    for (auto& f : foldersOf(u.Path))
      if (seen.insert(f).second) folders.push_back(std::move(f));
    // Stored files below a path have made it a folder in the artifact
    // folder, and folders stay: only such paths need the prefix search,
    // which no index serves and which costs a scan of the rows per path.
    struct stat st {};
    if (::lstat(storedFile(dir, u.Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) asFolders.push_back(u.Path);
  }
  if (!folders.empty()) {
    auto file = co_await firstStoredFile(tx, artifactID, folders);
    if (!file) co_return std::unexpected(file.error());
    if (*file) {
      const std::string prefix = **file + "/";
      for (const auto& u : files)
        if (u.Path.starts_with(prefix)) co_return std::optional<std::string>(u.Path);
    }
  }
  if (asFolders.empty()) co_return std::optional<std::string>();
  co_return co_await firstWithFilesBelow(tx, artifactID, asFolders);
}

// A new artifact is refused when its owner already has as many as allowed.
awaitable<std::expected<void, StoreError>> checkArtifactCount(const Context& s, pg::Tx& tx, std::int64_t ownerID) {
  auto count = co_await artifactCount(tx, ownerID);
  if (!count) co_return std::unexpected(StoreError::database(count.error()));
  if (auto refused = refuseNewArtifact(s, *count)) co_return std::unexpected(std::move(*refused));
  co_return std::expected<void, StoreError>{};
}

// The artifact may hold at most MaxFilesPerArtifact files once the upload is
// stored; files it replaces add nothing. A new artifact holds only `sizes`.
awaitable<std::expected<void, StoreError>> checkFileCount(const Context& s, pg::Tx& tx, std::string_view artifactID,
                                                          bool create, const Sizes& sizes) {
  std::int64_t after = static_cast<std::int64_t>(sizes.size());
  if (!create) {
    std::vector<std::string> paths;
    paths.reserve(sizes.size());
    for (const auto& [path, size] : sizes) paths.push_back(path);
    auto count = co_await fileCountWith(tx, artifactID, paths);
    if (!count) co_return std::unexpected(StoreError::database(count.error()));
    after = *count;
  }
  if (after > s.Config.MaxFilesPerArtifact)
    co_return std::unexpected(StoreError::tooManyFiles(s.Config.MaxFilesPerArtifact));
  co_return std::expected<void, StoreError>{};
}

// For each upload in order: writes its row, then moves its staged file into
// the artifact folder (marking it Moved).
awaitable<std::expected<void, StoreError>> placeFiles(pg::Tx& tx, std::string_view artifactID,
                                                      std::vector<Upload>& files, Placement& placement) {
  const std::string& dir = placement.dir();
  auto xid = co_await transactionID(tx);
  if (!xid) co_return std::unexpected(StoreError::files(xid.error().message));
  std::vector<PlannedMove> moves;
  for (const auto& u : files) {
    std::string dest = storedFile(dir, u.Path);
    if (!within(dir, dest)) co_return std::unexpected(StoreError::files("unsafe path " + text::quoted(u.Path)));
    moves.push_back(PlannedMove{u.Tmp, std::move(dest)});
  }
  if (auto begun = co_await placement.begin(*xid, moves); !begun) co_return std::unexpected(StoreError::files(begun.error()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& u = files[i];
    if (auto row = co_await upsertFile(tx, artifactID, u.Path, u.Size, u.ContentType, u.Sha256); !row)
      co_return std::unexpected(StoreError::files(row.error().message));
    auto made = ensureDir(std::filesystem::path(moves[i].Dest).parent_path().string());
    auto placed = made ? placement.place(i) : made;
    if (!placed) {
      // What the rows did not show may still stand in the way on disk.
      if (blockedOnDisk(dir, u.Path)) co_return std::unexpected(StoreError::pathConflict(u.Path));
      co_return std::unexpected(StoreError::files(placed.error()));
    }
    u.Moved = true;
  }
  co_return std::expected<void, StoreError>{};
}

ArtifactJSON replyOf(const Context& s, const Artifact& a) {
  ArtifactJSON j;
  j.ID = a.ID;
  j.Name = a.Name;
  j.URL = s.Config.ArtifactURL(a.ID);
  j.CreatedAt = a.CreatedAt;
  j.UpdatedAt = a.UpdatedAt;
  return j;
}

}  // namespace

awaitable<std::expected<ArtifactJSON, StoreError>> storeUpload(const Context& s, const UploadPlan& plan,
                                                               std::vector<Upload>& files) {
  using Failed = std::unexpected<StoreError>;
  const bool create = plan.ArtifactID.empty();
  auto tx = co_await s.Pool->begin();
  if (!tx) co_return Failed(StoreError::database(tx.error()));
  if (auto locked = co_await lockOwner(*tx, plan.OwnerID); !locked) co_return Failed(StoreError::database(locked.error()));

  Artifact artifact{plan.ArtifactID, plan.OwnerID, {}, {}, {}};
  if (create) {
    if (auto allowed = co_await checkArtifactCount(s, *tx, plan.OwnerID); !allowed) co_return Failed(allowed.error());
    auto made = co_await insertArtifact(*tx, plan.OwnerID, plan.Name);
    if (!made) co_return Failed(StoreError::database(made.error()));
    artifact = std::move(*made);
  }
  const Sizes sizes = sizesOf(files);
  if (auto fits = co_await checkFileCount(s, *tx, artifact.ID, create, sizes); !fits) co_return Failed(fits.error());
  // Nothing is credited to a new artifact. (Named, not a conditional inside
  // the co_await: g++ 12 frees such a temporary twice.)
  const std::string credited = create ? std::string() : artifact.ID;
  if (auto fits = co_await checkQuota(s, *tx, plan.OwnerID, credited, sizes); !fits) {
    if (const auto* q = std::get_if<QuotaError>(&fits.error())) co_return Failed(StoreError::quota(*q));
    co_return Failed(StoreError::database(std::get<pg::Error>(fits.error())));
  }
  if (auto clash = conflictAmong(files)) co_return Failed(StoreError::pathConflict(std::move(*clash)));
  if (!create) {
    // What an earlier placement left unsettled is put right before the folder is looked at.
    if (auto settled = co_await settleArtifactPlacements(*tx, s.Config.DataDir, artifact.ID); !settled)
      co_return Failed(StoreError::database(settled.error()));
    auto clash = co_await conflictWithStored(*tx, artifact.ID, artifactDir(s, artifact.ID), files);
    if (!clash) co_return Failed(StoreError::database(clash.error()));
    if (*clash) co_return Failed(StoreError::pathConflict(std::move(**clash)));
  }

  // Declared after the transaction, so that on every way out before keep()
  // the folder is put back before the transaction ends.
  Placement placement(s, artifact.ID, /*newFolder=*/create);
  if (auto placed = co_await placeFiles(*tx, artifact.ID, files, placement); !placed) co_return Failed(placed.error());
  if (!create) {
    auto touched = co_await touchArtifact(*tx, artifact.ID);
    if (!touched) {
      if (touched.error().noRows) co_return Failed(StoreError::notFound(touched.error().message));
      co_return Failed(StoreError::database(touched.error()));
    }
    artifact = std::move(*touched);
  }

  ArtifactJSON reply = replyOf(s, artifact);
  if (create && !plan.ListFiles) {
    // A new artifact holds exactly this upload's files.
    reply.FileCount = static_cast<std::int64_t>(sizes.size());
    for (const auto& [path, size] : sizes) reply.SizeBytes += size;
  } else {
    auto list = co_await listFiles(s, *tx, artifact.ID);
    if (!list) co_return Failed(StoreError::database(list.error()));
    reply.FileCount = static_cast<std::int64_t>(list->size());
    for (const auto& f : *list) reply.SizeBytes += f.Size;
    if (plan.ListFiles) reply.Files = std::move(*list);
  }

  if (auto committed = co_await tx->commit(); !committed) co_return Failed(StoreError::database(committed.error()));
  co_await placement.keep();
  co_return reply;
}

}  // namespace store
