/*
 * Turns rows of the artifacts and files tables into records, JSON and URLs, and runs the
 * statements that look them up, measure them and change them. Functions given a pg::Querier work
 * on whatever the caller hands them, so several can share one transaction and see its uncommitted
 * rows; those that go through s.Pool do not see an open transaction's changes. A failed
 * statement's error travels up as the unexpected value, until ownedArtifact turns it into an HTTP
 * answer. In an upload, lockOwner has to come before checkQuota and the writes, since the sum that
 * checkQuota reads holds only while that lock does.
 */
#include "store/artifacts.h"
#include "store/user_quota.h"

#include "foundation/http_util.h"
#include "platform/text/human_bytes.h"

namespace store {

namespace {

// Reads the columns "id::text, owner_id, name, created_at, updated_at",
// which every statement that yields an Artifact selects or returns.
Artifact artifactOf(const pg::Row& row) {
  return Artifact{std::string(row.text(0)), row.int64(1), std::string(row.text(2)), row.time(3), row.time(4)};
}

// The LEFT JOIN keeps an artifact that has no files. Its single joined row has a null path and
// size, so COUNT(f.path) gives 0 where COUNT(*) would give 1, and COALESCE turns the null sum into
// 0. artifactSummary reads the columns by position.
constexpr std::string_view kSummarySQL =
    "SELECT a.id::text, a.name, a.created_at, a.updated_at, COALESCE(SUM(f.size), 0), COUNT(f.path) "
    "FROM artifacts a LEFT JOIN files f ON f.artifact_id = a.id WHERE a.id = $1 GROUP BY a.id";

}  // namespace

// The result is a view into `s`, so it lives no longer than the bytes behind `s`.
std::string_view cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out, and it exists because s is longer than max here. If it
  // continues a character, that character began before the cut and has to go whole: for "aé" (61
  // C3 A9) and max 2, s[2] is A9, so n drops to 1, where C3 starts a character, and "a" is
  // returned.
  std::size_t n = max;
  // Back off over continuation bytes to the start of the character that straddles the cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string fileURL(const foundation::Config& cfg, std::string_view artifactID, std::string_view path) {
  std::string url = cfg.ArtifactURL(artifactID);
  url += '/';
  // One pass over the stored path, so the percent signs it adds are not encoded again: "50%#1"
  // becomes "50%25%231". Without the "%" case a file named "a%20b" would be requested as "a b".
  // Slashes pass through and keep separating folders.
  for (char c : path) {
    switch (c) {
      case '%': url += "%25"; break;
      case '#': url += "%23"; break;
      case '?': url += "%3F"; break;
      default: url += c;
    }
  }
  return url;
}

void writeFileEntry(text::JsonWriter& w, const FileEntry& f) {
  w.beginObject();
  w.key("path").string(f.Path);
  w.key("size_bytes").integer(f.Size);
  w.key("content_type").string(f.ContentType);
  w.key("updated_at").time(f.UpdatedAt);
  w.key("url").string(f.URL);
  w.endObject();
}

void writeArtifactJSON(text::JsonWriter& w, const ArtifactJSON& a) {
  w.beginObject();
  w.key("id").string(a.ID);
  w.key("name").string(a.Name);
  w.key("url").string(a.URL);
  w.key("created_at").time(a.CreatedAt);
  w.key("updated_at").time(a.UpdatedAt);
  w.key("size_bytes").integer(a.SizeBytes);
  w.key("file_count").integer(a.FileCount);
  // A missing "files" key therefore means either that the files were not listed or that there are
  // none; file_count tells the two apart.
  if (!a.Files.empty()) {
    w.key("files").beginArray();
    for (const auto& f : a.Files) writeFileEntry(w, f);
    w.endArray();
  }
  w.endObject();
}

std::string artifactReply(const ArtifactJSON& a) {
  text::JsonWriter w;
  w.beginObject().key("artifact");
  writeArtifactJSON(w, a);
  w.endObject();
  return w.take();
}

awaitable<std::expected<Artifact, pg::Error>> artifactForOwner(const Context& s, std::string_view id,
                                                               std::int64_t ownerID) {
  auto row = co_await s.Pool->queryRow(
      "SELECT id::text, owner_id, name, created_at, updated_at FROM artifacts WHERE id = $1", id);
  if (!row) co_return std::unexpected(row.error());
  // Built by hand to match what queryRow reports for a missing row, so a caller cannot tell that
  // another user's artifact exists.
  if (row->int64(1) != ownerID) co_return std::unexpected(pg::Error{"no rows in result set", true, {}});
  co_return artifactOf(*row);
}

awaitable<std::expected<ArtifactJSON, pg::Error>> artifactSummary(const Context& s, pg::Querier& q, const Artifact& a) {
  auto row = co_await q.queryRow(kSummarySQL, a.ID);
  if (!row) co_return std::unexpected(row.error());
  ArtifactJSON j;
  j.ID = row->text(0);
  j.Name = row->text(1);
  j.CreatedAt = row->time(2);
  j.UpdatedAt = row->time(3);
  j.SizeBytes = row->int64(4);
  j.FileCount = row->int64(5);
  // The URL is not stored: it is derived from the configuration and the id on each read.
  j.URL = s.Config.ArtifactURL(j.ID);
  co_return j;
}

awaitable<std::expected<std::vector<FileEntry>, pg::Error>> listFiles(const Context& s, pg::Querier& q,
                                                                      std::string_view artifactID) {
  // A null content_type is read as an empty string. The order by path comes from the database, so
  // it follows the collation of that column.
  auto rows = co_await q.query(
      "SELECT path, size, COALESCE(content_type, ''), updated_at FROM files WHERE artifact_id = $1 ORDER BY path",
      artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<FileEntry> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  while (rows->next()) {
    FileEntry f;
    f.Path = rows->text(0);
    f.Size = rows->int64(1);
    f.ContentType = rows->text(2);
    f.UpdatedAt = rows->time(3);
    // Has to come before the move below, which empties f.
    f.URL = fileURL(s.Config, artifactID, f.Path);
    out.push_back(std::move(f));
  }
  co_return out;
}

// --- quota

std::string QuotaError::message() const {
  return "storage quota exceeded: " + text::humanBytes(Used) + " of " + text::humanBytes(Limit) + " used";
}

awaitable<std::expected<std::vector<ArtifactJSON>, pg::Error>> ownerArtifacts(const Context& s, std::int64_t ownerID) {
  // Sums all the owner's artifacts in one statement instead of calling artifactSummary for each.
  // The columns stand in the same order as in kSummarySQL.
  auto rows = co_await s.Pool->query(
      "SELECT a.id::text, a.name, a.created_at, a.updated_at, COALESCE(SUM(f.size), 0), COUNT(f.path) "
      "FROM artifacts a LEFT JOIN files f ON f.artifact_id = a.id WHERE a.owner_id = $1 GROUP BY a.id "
      "ORDER BY a.updated_at DESC",
      ownerID);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<ArtifactJSON> list;
  list.reserve(static_cast<std::size_t>(rows->size()));
  while (rows->next()) {
    ArtifactJSON a;
    a.ID = rows->text(0);
    a.Name = rows->text(1);
    a.CreatedAt = rows->time(2);
    a.UpdatedAt = rows->time(3);
    a.SizeBytes = rows->int64(4);
    a.FileCount = rows->int64(5);
    a.URL = s.Config.ArtifactURL(a.ID);
    list.push_back(std::move(a));
  }
  co_return list;
}

awaitable<std::expected<std::int64_t, pg::Error>> quotaUsage(pg::Querier& q, std::int64_t ownerID) {
  // A plain JOIN is enough here, as artifacts without files add nothing to the sum. COALESCE
  // covers an owner with no files at all, for whom SUM is null.
  auto row = co_await q.queryRow(
      "SELECT COALESCE(SUM(f.size), 0) FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = $1",
      ownerID);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

// Compares the usage after the upload with the limit. With 900 bytes used, an upload of 300 and 50
// bytes whose first file replaces one of 200 gives a delta of 350 - 200 = 150 and a total of 1050:
// refused at a limit of 1000, accepted at 1050, since reaching the limit exactly is allowed. The
// variant lets the caller tell a refusal from a database failure.
awaitable<std::expected<void, std::variant<QuotaError, pg::Error>>> checkQuota(const Context& s, pg::Querier& q,
                                                                              std::int64_t ownerID,
                                                                              std::string_view artifactID,
                                                                              const Sizes& sizes) {
  using Err = std::variant<QuotaError, pg::Error>;
  auto used = co_await quotaUsage(q, ownerID);
  if (!used) co_return std::unexpected(Err(used.error()));
  std::int64_t delta = 0;
  for (const auto& [path, size] : sizes) delta += size;
  // An empty id stands for an artifact that has no rows yet, so there is nothing to credit.
  if (!artifactID.empty()) {
    std::vector<std::string> paths;
    paths.reserve(sizes.size());
    for (const auto& [path, size] : sizes) paths.push_back(path);
    // Paths that are not stored yet return no row and so keep their full size in delta. This has
    // to run before upsertFile, which overwrites the old sizes.
    auto rows = co_await q.query("SELECT path, size FROM files WHERE artifact_id = $1 AND path = ANY($2)", artifactID,
                                 paths);
    if (!rows) co_return std::unexpected(Err(rows.error()));
    while (rows->next()) delta -= rows->int64(1);
  }
  auto limit = co_await userQuotaBytes(s, q, ownerID);
  if (!limit) co_return std::unexpected(Err(limit.error()));
  // delta is negative when the replacements are smaller than the old files. The total decides, not
  // the delta: at 1200 used, a limit of 1000 and a delta of -100, the upload is still refused.
  std::int64_t total = *used + delta;
  if (total > *limit) co_return std::unexpected(Err(QuotaError{total, *limit}));
  co_return std::expected<void, Err>{};
}

// --- the upload transaction's statements

awaitable<std::expected<void, pg::Error>> lockOwner(pg::Querier& tx, std::int64_t ownerID) {
  // FOR NO KEY UPDATE does not wait for the key-share locks that inserting
  // artifact rows takes.
  auto row = co_await tx.queryRow("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE", ownerID);
  // The selected id is not needed; the statement is run for its lock. A user who no longer exists
  // has no row to lock, which comes back as an error instead of passing unlocked.
  if (!row) co_return std::unexpected(row.error());
  co_return std::expected<void, pg::Error>{};
}

awaitable<std::expected<std::string, pg::Error>> transactionID(pg::Querier& tx) {
  // txid_current() assigns an id if the transaction has none yet, so this works before the first
  // write.
  auto row = co_await tx.queryRow("SELECT txid_current()::text");
  if (!row) co_return std::unexpected(row.error());
  co_return std::string(row->text(0));
}

awaitable<std::expected<Artifact, pg::Error>> insertArtifact(pg::Querier& tx, std::int64_t ownerID,
                                                             std::string_view name) {
  // RETURNING brings back the id and times the database filled in, without a second query.
  auto row = co_await tx.queryRow(
      "INSERT INTO artifacts(owner_id, name) VALUES ($1, $2) RETURNING id::text, owner_id, name, created_at, updated_at",
      ownerID, name);
  if (!row) co_return std::unexpected(row.error());
  co_return artifactOf(*row);
}

awaitable<std::expected<void, pg::Error>> upsertFile(pg::Querier& tx, std::string_view artifactID,
                                                     std::string_view path, std::int64_t size,
                                                     std::string_view contentType, std::string_view sha256) {
  // The conflict target needs a unique key on (artifact_id, path). now() is the transaction's
  // start time, so all files written in one transaction get the same updated_at, equal to the one
  // touchArtifact sets there.
  auto done = co_await tx.exec(
      "INSERT INTO files(artifact_id, path, size, content_type, updated_at, sha256) VALUES ($1, $2, $3, $4, now(), $5) "
      "ON CONFLICT (artifact_id, path) DO UPDATE SET size = EXCLUDED.size, content_type = EXCLUDED.content_type, "
      "updated_at = now(), sha256 = EXCLUDED.sha256",
      artifactID, path, size, contentType, sha256);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, pg::Error>{};
}

namespace {

// The text of the first row's first column of `sql` on ($1 artifactID, $2 paths), if any.
awaitable<std::expected<std::optional<std::string>, pg::Error>> firstOf(pg::Querier& q, std::string_view sql,
                                                                        std::string_view artifactID,
                                                                        const std::vector<std::string>& paths) {
  auto rows = co_await q.query(sql, artifactID, paths);
  if (!rows) co_return std::unexpected(rows.error());
  // No row is a successful answer, an empty optional, and stays distinct from a failed query.
  if (!rows->next()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(rows->text(0));
}

}  // namespace

awaitable<std::expected<std::optional<std::string>, pg::Error>> firstStoredFile(pg::Querier& tx,
                                                                                std::string_view artifactID,
                                                                                const std::vector<std::string>& folders) {
  // WITH ORDINALITY numbers the array's elements, so "first" means first in the caller's order:
  // with "a/b" and "a/b/c" both stored, folders {"a", "a/b", "a/b/c"} give "a/b". The list is
  // passed on by reference, so it must outlive the awaited call.
  return firstOf(tx,
                 "SELECT f.path FROM unnest($2::text[]) WITH ORDINALITY AS n(path, i) "
                 "JOIN files f ON f.artifact_id = $1 AND f.path = n.path ORDER BY n.i LIMIT 1",
                 artifactID, folders);
}

awaitable<std::expected<std::optional<std::string>, pg::Error>> firstWithFilesBelow(
    pg::Querier& tx, std::string_view artifactID, const std::vector<std::string>& paths) {
  // The added slash keeps to whole path elements: "css" matches "css/a.css" but not "css2/a.css".
  // starts_with takes "%" and "_" literally, which LIKE would treat as wildcards. The result is
  // the given path, not the file found below it.
  return firstOf(tx,
                 "SELECT n.path FROM unnest($2::text[]) WITH ORDINALITY AS n(path, i) WHERE EXISTS "
                 "(SELECT 1 FROM files f WHERE f.artifact_id = $1 AND starts_with(f.path, n.path || '/')) "
                 "ORDER BY n.i LIMIT 1",
                 artifactID, paths);
}

awaitable<std::expected<std::int64_t, pg::Error>> artifactCount(pg::Querier& tx, std::int64_t ownerID) {
  auto row = co_await tx.queryRow("SELECT count(*) FROM artifacts WHERE owner_id = $1", ownerID);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

awaitable<std::expected<std::int64_t, pg::Error>> fileCountWith(pg::Querier& tx, std::string_view artifactID,
                                                                const std::vector<std::string>& paths) {
  // With a and b stored and paths {b, c}, this is 2 + 1 = 3. unnest keeps duplicates, so a new
  // path listed twice counts twice; the paths must be distinct.
  auto row = co_await tx.queryRow(
      "SELECT count(*) + (SELECT count(*) FROM unnest($2::text[]) AS n(path) "
      "WHERE NOT EXISTS (SELECT 1 FROM files g WHERE g.artifact_id = $1 AND g.path = n.path)) "
      "FROM files f WHERE f.artifact_id = $1",
      artifactID, paths);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

awaitable<std::expected<Artifact, pg::Error>> touchArtifact(pg::Querier& tx, std::string_view artifactID) {
  // Does not check the owner, so the caller must have done so. The update also holds the
  // artifact's row lock until the transaction ends.
  auto row = co_await tx.queryRow(
      "UPDATE artifacts SET updated_at = now() WHERE id = $1 RETURNING id::text, owner_id, name, created_at, updated_at",
      artifactID);
  if (!row) co_return std::unexpected(row.error());
  co_return artifactOf(*row);
}

// --- maintenance

awaitable<std::expected<bool, pg::Error>> renameArtifact(pg::Querier& q, std::string_view id, std::int64_t ownerID,
                                                         std::string_view name) {
  // Having the owner in the WHERE clause makes the ownership check and the change one step, with
  // no gap between them. Giving the name it already has still counts as a changed row.
  auto changed = co_await q.exec("UPDATE artifacts SET name = $1, updated_at = now() WHERE id = $2 AND owner_id = $3",
                                 name, id, ownerID);
  if (!changed) co_return std::unexpected(changed.error());
  co_return *changed > 0;
}

awaitable<std::expected<std::optional<std::string>, pg::Error>> deleteArtifact(pg::Querier& q, std::string_view id,
                                                                               std::int64_t ownerID) {
  // RETURNING gives the canonical id that names the folder.
  auto deleted = co_await q.query("DELETE FROM artifacts WHERE id = $1 AND owner_id = $2 RETURNING id::text", id,
                                  ownerID);
  if (!deleted) co_return std::unexpected(deleted.error());
  // Nothing was deleted, so there is no id and no folder for the caller to remove.
  if (!deleted->next()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(deleted->text(0));
}

awaitable<std::expected<bool, pg::Error>> deleteFileRow(pg::Querier& q, std::string_view artifactID,
                                                        std::string_view path) {
  // The owner is not checked here, so artifactID must come from a lookup that did, such as
  // artifactForOwner. The artifact's own updated_at stays as it was.
  auto deleted = co_await q.exec("DELETE FROM files WHERE artifact_id = $1 AND path = $2", artifactID, path);
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return *deleted > 0;
}

awaitable<std::optional<Artifact>> ownedArtifact(const Context& s, http::Request& req, http::Response& res,
                                                 std::int64_t ownerID) {
  auto found = co_await artifactForOwner(s, req.param("id"), ownerID);
  if (!found) {
    // The answer is already written when nullopt is returned, so the caller only has to stop.
    foundation::writeErr(res, 404, "artifact not found");
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

}  // namespace store
