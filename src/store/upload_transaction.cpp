#include "store/upload_transaction.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "foundation/quote.h"
#include "store/paths.h"
#include "store/placement.h"

namespace store {

namespace {

StoreError databaseError(const pg::Error& e) { return StoreError{StoreErrc::Database, {}, e.message}; }
StoreError filesError(std::string cause) { return StoreError{StoreErrc::Files, {}, std::move(cause)}; }

// For each upload in order: writes its row, then moves its staged file into
// the artifact folder (marking it Moved).
awaitable<std::expected<void, StoreError>> placeFiles(pg::Tx& tx, std::string_view artifactID,
                                                      std::vector<Upload>& files, Placement& placement) {
  const std::string& dir = placement.dir();
  auto xid = co_await transactionID(tx);
  if (!xid) co_return std::unexpected(filesError(xid.error().message));
  std::vector<std::string> staged;
  for (const auto& u : files)
    if (!u.Moved && !u.Tmp.empty()) staged.push_back(u.Tmp);
  if (auto begun = placement.begin(*xid, staged); !begun) co_return std::unexpected(filesError(begun.error()));
  for (auto& u : files) {
    const std::string dest = storedFile(dir, u.Path);
    if (!within(dir, dest)) co_return std::unexpected(filesError("unsafe path " + foundation::quoted(u.Path)));
    if (auto row = co_await upsertFile(tx, artifactID, u.Path, u.Size, u.ContentType); !row)
      co_return std::unexpected(filesError(row.error().message));
    if (auto made = ensureDir(std::filesystem::path(dest).parent_path().string()); !made)
      co_return std::unexpected(filesError(made.error()));
    if (auto placed = placement.place(u.Tmp, dest); !placed) co_return std::unexpected(filesError(placed.error()));
    u.Moved = true;
  }
  co_return std::expected<void, StoreError>{};
}

ArtifactJSON replyOf(const Server& s, const Artifact& a) {
  ArtifactJSON j;
  j.ID = a.ID;
  j.Name = a.Name;
  j.URL = s.cfg.ArtifactURL(a.ID);
  j.CreatedAt = a.CreatedAt;
  j.UpdatedAt = a.UpdatedAt;
  return j;
}

}  // namespace

awaitable<std::expected<ArtifactJSON, StoreError>> storeUpload(const Server& s, const UploadPlan& plan,
                                                               std::vector<Upload>& files) {
  using Failed = std::unexpected<StoreError>;
  const bool create = plan.ArtifactID.empty();
  auto tx = co_await s.db->begin();
  if (!tx) co_return Failed(databaseError(tx.error()));
  if (auto locked = co_await lockOwner(*tx, plan.OwnerID); !locked) co_return Failed(databaseError(locked.error()));

  Artifact artifact{plan.ArtifactID, plan.OwnerID, {}, {}, {}};
  if (create) {
    auto made = co_await insertArtifact(*tx, plan.OwnerID, plan.Name);
    if (!made) co_return Failed(databaseError(made.error()));
    artifact = std::move(*made);
  }
  const Sizes sizes = sizesOf(files);
  // Nothing is credited to a new artifact. (Named, not a conditional inside
  // the co_await: g++ 12 frees such a temporary twice.)
  const std::string credited = create ? std::string() : artifact.ID;
  if (auto fits = co_await checkQuota(s, *tx, plan.OwnerID, credited, sizes); !fits) {
    if (const auto* q = std::get_if<QuotaError>(&fits.error())) co_return Failed(StoreError{StoreErrc::Quota, *q, {}});
    co_return Failed(databaseError(std::get<pg::Error>(fits.error())));
  }

  // Declared after the transaction, so that on every way out before keep()
  // the folder is put back before the transaction ends.
  Placement placement(stagingDir(s.cfg.DataDir), s.artifactDir(artifact.ID), /*newFolder=*/create);
  if (auto placed = co_await placeFiles(*tx, artifact.ID, files, placement); !placed) co_return Failed(placed.error());
  if (!create) {
    auto touched = co_await touchArtifact(*tx, artifact.ID);
    if (!touched) {
      if (touched.error().noRows) co_return Failed(StoreError{StoreErrc::NotFound, {}, touched.error().message});
      co_return Failed(databaseError(touched.error()));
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
    if (!list) co_return Failed(databaseError(list.error()));
    reply.FileCount = static_cast<std::int64_t>(list->size());
    for (const auto& f : *list) reply.SizeBytes += f.Size;
    if (plan.ListFiles) reply.Files = std::move(*list);
  }

  if (auto committed = co_await tx->commit(); !committed) co_return Failed(databaseError(committed.error()));
  placement.keep();
  co_return reply;
}

}  // namespace store
