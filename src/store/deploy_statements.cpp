/*
 * Runs the SQL by which a deploy reads, archives and replaces an artifact's files, and the queries
 * for its manifest and version list. The functions neither begin nor commit, so a sequence of them
 * is atomic only inside the caller's transaction. A deploy takes the row lock first, since the
 * version it reads and the number computed from it hold only while other deploys wait. The current
 * set must be kept before its rows are replaced, because the copy is made from those rows.
 * Database errors go back to the caller unchanged.
 */
#include "store/deploy_statements.h"

#include <utility>

namespace store {

namespace {

using Done = std::expected<void, pg::Error>;

// Reads columns by position: path, size, content type, hash. Both queries that feed it keep this
// order and turn nulls into "", so an unknown hash arrives as an empty string.
StoredRows storedRows(pg::Rows& rows) {
  StoredRows out;
  while (rows.next())
    out[std::string(rows.text(0))] = StoredRow{rows.int64(1), std::string(rows.text(2)), std::string(rows.text(3))};
  return out;
}

// Expects id, owner, name, created and updated as the first five columns; a query that needs more,
// as the locking one does for the version, appends them.
Artifact artifactOfRow(const pg::Row& row) {
  return Artifact{std::string(row.text(0)), row.int64(1), std::string(row.text(2)), row.time(3), row.time(4)};
}

// A set's rows as parallel text arrays, for unnest().
struct RowArrays {
  // Entry i of each array belongs to the same file, because unnest() pairs them by position. Sizes
  // travel as text like the others and are cast to bigint in the statement.
  std::vector<std::string> Paths, Sizes, Types, Hashes;
};

RowArrays rowArrays(const std::vector<DeployFile>& files) {
  RowArrays a;
  for (const auto& f : files) {
    a.Paths.push_back(f.Path);
    a.Sizes.push_back(std::to_string(f.Size));
    a.Types.push_back(f.ContentType);
    a.Hashes.push_back(f.Sha256);
  }
  return a;
}

}  // namespace

awaitable<std::expected<LockedArtifact, pg::Error>> lockArtifactForDeploy(pg::Querier& tx, const std::string& artifactID,
                                                                         std::int64_t ownerID) {
  // FOR UPDATE makes a second deploy of the artifact wait here until this transaction ends, so
  // both cannot start from the same version. Another owner's artifact gives the same answer as one
  // that does not exist.
  auto row = co_await tx.queryRow(
      "SELECT id::text, owner_id, name, created_at, updated_at, version FROM artifacts "
      "WHERE id = $1 AND owner_id = $2 FOR UPDATE",
      artifactID, ownerID);
  if (!row) co_return std::unexpected(row.error());
  co_return LockedArtifact{artifactOfRow(*row), row->int64(5)};
}

awaitable<std::expected<StoredRows, pg::Error>> currentRows(pg::Querier& tx, const std::string& artifactID) {
  auto rows = co_await tx.query(
      "SELECT path, size, COALESCE(content_type, ''), COALESCE(sha256, '') FROM files WHERE artifact_id = $1",
      artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return storedRows(*rows);
}

awaitable<std::expected<bool, pg::Error>> versionKept(pg::Querier& tx, const std::string& artifactID,
                                                      std::int64_t version) {
  // A plain query instead of queryRow, so that an absent version is `false` and not a noRows
  // error.
  auto kept = co_await tx.query("SELECT 1 FROM artifact_versions WHERE artifact_id = $1 AND version = $2", artifactID,
                                version);
  if (!kept) co_return std::unexpected(kept.error());
  co_return kept->next();
}

awaitable<std::expected<StoredRows, pg::Error>> versionRows(pg::Querier& tx, const std::string& artifactID,
                                                            std::int64_t version) {
  // A version with no files and a version that was never kept both give an empty map; versionKept
  // tells them apart.
  auto rows = co_await tx.query(
      "SELECT path, size_bytes, COALESCE(content_type, ''), COALESCE(sha256, '') FROM version_files "
      "WHERE artifact_id = $1 AND version = $2",
      artifactID, version);
  if (!rows) co_return std::unexpected(rows.error());
  co_return storedRows(*rows);
}

awaitable<std::expected<std::int64_t, pg::Error>> nextVersion(pg::Querier& tx, const std::string& artifactID,
                                                              std::int64_t current) {
  // The current version may be older than the newest kept one: with 3 current and 5 kept, the next
  // is 6. With nothing kept, max() is null and counts as 0, so current 1 gives 2. The aggregate
  // yields a row even then, so queryRow finds one.
  auto next = co_await tx.queryRow(
      "SELECT GREATEST($2::int, COALESCE(max(version), 0)) + 1 FROM artifact_versions WHERE artifact_id = $1",
      artifactID, current);
  if (!next) co_return std::unexpected(next.error());
  co_return next->int64(0);
}

// Can be repeated for the same version: figures and file rows are overwritten, while the date of
// an existing version row stays. The counts are stored as passed in, not computed here.
awaitable<std::expected<void, pg::Error>> keepCurrentSet(pg::Querier& tx, const std::string& artifactID,
                                                         std::int64_t current, std::int64_t files, std::int64_t bytes) {
  // A set without a row of its own (the first one, made by uploads) dates
  // from the artifact's creation, as the versions list shows it until now.
  auto kept = co_await tx.exec(
      "INSERT INTO artifact_versions(artifact_id, version, created_at, file_count, size_bytes) "
      "SELECT id, $2, created_at, $3, $4 FROM artifacts WHERE id = $1 "
      "ON CONFLICT (artifact_id, version) DO UPDATE SET file_count = EXCLUDED.file_count, "
      "size_bytes = EXCLUDED.size_bytes",
      artifactID, current, files, bytes);
  if (!kept) co_return std::unexpected(kept.error());
  // Copies the live rows, overwriting those kept earlier under this number, since the set may have
  // changed in place since then.
  auto copied = co_await tx.exec(
      "INSERT INTO version_files(artifact_id, version, path, size_bytes, content_type, sha256) "
      "SELECT artifact_id, $2, path, size, content_type, sha256 FROM files WHERE artifact_id = $1 "
      "ON CONFLICT (artifact_id, version, path) DO UPDATE SET size_bytes = EXCLUDED.size_bytes, "
      "content_type = EXCLUDED.content_type, sha256 = EXCLUDED.sha256",
      artifactID, current);
  if (!copied) co_return std::unexpected(copied.error());
  // The upsert cannot drop paths that have left the live set. If a and b were kept and the live
  // set is now a and c, the copy added c and this removes b.
  auto stale = co_await tx.exec(
      "DELETE FROM version_files v WHERE v.artifact_id = $1 AND v.version = $2 AND NOT EXISTS "
      "(SELECT 1 FROM files f WHERE f.artifact_id = v.artifact_id AND f.path = v.path)",
      artifactID, current);
  if (!stale) co_return std::unexpected(stale.error());
  co_return Done{};
}

awaitable<std::expected<void, pg::Error>> replaceCurrentRows(pg::Querier& tx, const std::string& artifactID,
                                                             const std::vector<DeployFile>& files) {
  // The old rows go first, so a path in both sets is not left with two. If the insert then fails,
  // only a rollback brings them back.
  if (auto cleared = co_await tx.exec("DELETE FROM files WHERE artifact_id = $1", artifactID); !cleared)
    co_return std::unexpected(cleared.error());
  const RowArrays a = rowArrays(files);
  // An empty hash is stored as null, which is what manifestFiles filters on. Empty arrays insert
  // nothing and are no error.
  auto done = co_await tx.exec(
      "INSERT INTO files(artifact_id, path, size, content_type, updated_at, sha256) "
      "SELECT $1, p, s::bigint, t, now(), NULLIF(h, '') "
      "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) AS n(p, s, t, h)",
      artifactID, a.Paths, a.Sizes, a.Types, a.Hashes);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

awaitable<std::expected<Artifact, pg::Error>> setCurrentVersion(pg::Querier& tx, const std::string& artifactID,
                                                                std::int64_t version) {
  // Matches on the id alone; the owner was checked when the row was locked. RETURNING gives the
  // row with its new updated_at, without a second read.
  auto row = co_await tx.queryRow(
      "UPDATE artifacts SET version = $2, updated_at = now() WHERE id = $1 "
      "RETURNING id::text, owner_id, name, created_at, updated_at",
      artifactID, version);
  if (!row) co_return std::unexpected(row.error());
  co_return artifactOfRow(*row);
}

awaitable<std::expected<void, pg::Error>> insertVersion(pg::Querier& tx, const std::string& artifactID,
                                                        std::int64_t version, std::int64_t files, std::int64_t bytes) {
  // There is no conflict clause, so the number must be unused, as one from nextVersion is; a
  // repeated one fails instead of overwriting a kept version.
  auto made = co_await tx.exec(
      "INSERT INTO artifact_versions(artifact_id, version, file_count, size_bytes) VALUES ($1, $2, $3, $4)",
      artifactID, version, files, bytes);
  if (!made) co_return std::unexpected(made.error());
  co_return Done{};
}

awaitable<std::expected<void, pg::Error>> insertVersionRows(pg::Querier& tx, const std::string& artifactID,
                                                            std::int64_t version, const std::vector<DeployFile>& files) {
  const RowArrays a = rowArrays(files);
  // Leaves the `files` table alone, so a version can be stored without becoming current.
  auto done = co_await tx.exec(
      "INSERT INTO version_files(artifact_id, version, path, size_bytes, content_type, sha256) "
      "SELECT $1, $2, p, s::bigint, t, NULLIF(h, '') "
      "FROM unnest($3::text[], $4::text[], $5::text[], $6::text[]) AS n(p, s, t, h)",
      artifactID, version, a.Paths, a.Sizes, a.Types, a.Hashes);
  if (!done) co_return std::unexpected(done.error());
  co_return Done{};
}

awaitable<std::expected<std::vector<std::int64_t>, pg::Error>> pruneVersions(pg::Querier& tx,
                                                                             const std::string& artifactID,
                                                                             std::int64_t current, std::int64_t keep) {
  // OFFSET skips the newest `keep` candidates and the rest are deleted. With 7 current, 6, 5, 4
  // and 3 kept, an alias on 4 and keep 2, the candidates are 6, 5 and 3, and only 3 goes. The
  // descending order is essential: without it OFFSET would spare arbitrary versions.
  auto pruned = co_await tx.query(
      "DELETE FROM artifact_versions WHERE artifact_id = $1 AND version IN (SELECT v.version FROM artifact_versions v "
      "WHERE v.artifact_id = $1 AND v.version <> $2 AND NOT EXISTS (SELECT 1 FROM artifact_aliases al "
      "WHERE al.artifact_id = $1 AND al.version = v.version) ORDER BY v.version DESC OFFSET $3) RETURNING version",
      artifactID, current, keep);
  if (!pruned) co_return std::unexpected(pruned.error());
  std::vector<std::int64_t> out;
  while (pruned->next()) out.push_back(pruned->int64(0));
  co_return out;
}

awaitable<std::expected<std::vector<ManifestFile>, pg::Error>> manifestFiles(pg::Querier& q,
                                                                             const std::string& artifactID) {
  // Files without a hash are left out, so the list can be shorter than the set.
  auto rows = co_await q.query(
      "SELECT path, sha256, size FROM files WHERE artifact_id = $1 AND sha256 IS NOT NULL ORDER BY path", artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<ManifestFile> files;
  while (rows->next()) files.push_back(ManifestFile{std::string(rows->text(0)), std::string(rows->text(1)), rows->int64(2)});
  co_return files;
}

awaitable<std::expected<std::vector<VersionSummary>, pg::Error>> listVersions(pg::Querier& q,
                                                                              const std::string& artifactID) {
  // The first half skips the current version and the second adds it, so it appears once even when
  // it has a kept row. That row then supplies only the date; without one, the artifact's creation
  // date stands in. An unknown artifact leaves `cur` empty, and with it both halves, so the result
  // is an empty list.
  auto rows = co_await q.query(
      "WITH cur AS (SELECT a.version, a.created_at, (SELECT count(*) FROM files f WHERE f.artifact_id = a.id) AS n, "
      "(SELECT COALESCE(sum(size), 0) FROM files f WHERE f.artifact_id = a.id) AS b FROM artifacts a WHERE a.id = $1) "
      "SELECT v.version, v.created_at, v.file_count, v.size_bytes, false FROM artifact_versions v, cur "
      "WHERE v.artifact_id = $1 AND v.version <> cur.version "
      "UNION ALL SELECT cur.version, COALESCE((SELECT created_at FROM artifact_versions WHERE artifact_id = $1 "
      "AND version = cur.version), cur.created_at), cur.n, cur.b, true FROM cur ORDER BY 1 DESC",
      artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<VersionSummary> out;
  while (rows->next())
    out.push_back(VersionSummary{rows->int64(0), rows->time(1), rows->int64(2), rows->int64(3), rows->boolean(4)});
  co_return out;
}

}  // namespace store
