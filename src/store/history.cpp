/*
 * Measures the bytes that an owner's non-current versions hold and deletes the oldest of them
 * until they fit a limit. The pruning and the usage report share one SQL sum and one limit lookup,
 * so they agree on what counts. Pruning works on rows alone, through the querier it is given, and
 * hands back the versions it deleted so that the caller can deal with their folders.
 */
#include "store/history.h"

#include "store/artifacts.h"
#include "store/user_quota.h"

namespace store {

namespace {

// The kept versions' files by (artifact, path, hash): a file of one path and
// hash is one file on disk however many kept versions hold it (they share
// it as hard links), and none when the current version holds it too. A file
// without a known hash is its version's own.
constexpr std::string_view kHistorySQL =
    "SELECT COALESCE(sum(size_bytes), 0) FROM (SELECT DISTINCT vf.artifact_id, vf.path, "
    "COALESCE(vf.sha256, 'v' || vf.version), vf.size_bytes FROM version_files vf "
    "JOIN artifacts a ON a.id = vf.artifact_id WHERE a.owner_id = $1 AND vf.version <> a.version "
    "AND NOT EXISTS (SELECT 1 FROM files f WHERE f.artifact_id = vf.artifact_id AND f.path = vf.path "
    "AND f.sha256 = vf.sha256)) h";

}  // namespace

awaitable<std::expected<std::int64_t, pg::Error>> historyLimitBytes(const foundation::Context& s, pg::Querier& q,
                                                                    std::int64_t ownerID) {
  // The flag decides, not the value: a configured 0 is a limit of zero bytes, not a missing
  // setting.
  if (s.Config.HistoryBytesPerUserSet) co_return s.Config.HistoryBytesPerUser;
  co_return co_await userQuotaBytes(s, q, ownerID);
}

awaitable<std::expected<std::int64_t, pg::Error>> historyBytes(pg::Querier& q, std::int64_t ownerID) {
  // An aggregate without GROUP BY gives one row even for an owner with no versions, and COALESCE
  // turns its null into 0.
  auto row = co_await q.queryRow(kHistorySQL, ownerID);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

awaitable<std::expected<std::vector<KeptVersion>, StoreError>> fitHistory(const foundation::Context& s,
                                                                          pg::Querier& tx, std::int64_t ownerID,
                                                                          const KeptVersion& spare) {
  auto limited = co_await historyLimitBytes(s, tx, ownerID);
  if (!limited) co_return std::unexpected(StoreError::database(limited.error()));
  const std::int64_t limit = *limited;
  std::vector<KeptVersion> pruned;
  for (;;) {
    // Summed anew each round, because a deleted version frees only what no other kept version
    // shares. With a limit of 100, two versions sharing an 80-byte file and owning 30 each use
    // 140; deleting one leaves 110, so the second must go too. The sum reads version_files, so it
    // falls only if those rows go with their version.
    auto used = co_await historyBytes(tx, ownerID);
    if (!used) co_return std::unexpected(StoreError::database(used.error()));
    if (*used <= limit) co_return pruned;
    // One version a round, so that no more go than needed; equal creation times are settled by the
    // lower version number.
    auto oldest = co_await tx.query(
        "DELETE FROM artifact_versions WHERE (artifact_id, version) IN (SELECT v.artifact_id, v.version "
        "FROM artifact_versions v JOIN artifacts a ON a.id = v.artifact_id WHERE a.owner_id = $1 "
        "AND v.version <> a.version AND NOT (v.artifact_id = $2::uuid AND v.version = $3) "
        "AND NOT EXISTS (SELECT 1 FROM artifact_aliases al WHERE al.artifact_id = v.artifact_id "
        "AND al.version = v.version) ORDER BY v.created_at, v.version LIMIT 1) "
        "RETURNING artifact_id::text, version",
        ownerID, spare.ArtifactID, spare.Version);
    if (!oldest) co_return std::unexpected(StoreError::database(oldest.error()));
    // Only current, aliased and spare versions are left. The list of those already deleted is
    // dropped here, so the caller must roll the transaction back.
    if (!oldest->next()) co_return std::unexpected(StoreError::historyFull(*used, limit));
    pruned.push_back(KeptVersion{std::string(oldest->text(0)), oldest->int64(1)});
  }
}

awaitable<std::expected<Usage, pg::Error>> ownerUsage(const foundation::Context& s, pg::Querier& q,
                                                      std::int64_t ownerID) {
  Usage u;
  auto current = co_await quotaUsage(q, ownerID);
  if (!current) co_return std::unexpected(current.error());
  u.CurrentBytes = *current;
  auto history = co_await historyBytes(q, ownerID);
  if (!history) co_return std::unexpected(history.error());
  u.HistoryBytes = *history;
  auto limit = co_await historyLimitBytes(s, q, ownerID);
  if (!limit) co_return std::unexpected(limit.error());
  u.HistoryLimitBytes = *limit;
  // Versions that share all their files with the current one add no bytes but are still counted
  // here.
  auto counts = co_await q.queryRow(
      "SELECT (SELECT count(*) FROM artifact_versions v JOIN artifacts a ON a.id = v.artifact_id "
      "WHERE a.owner_id = $1 AND v.version <> a.version), "
      "(SELECT count(*) FROM artifact_aliases al JOIN artifacts a ON a.id = al.artifact_id WHERE a.owner_id = $1)",
      ownerID);
  if (!counts) co_return std::unexpected(counts.error());
  u.Versions = counts->int64(0);
  u.Aliases = counts->int64(1);
  co_return u;
}

}  // namespace store
