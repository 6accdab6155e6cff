/*
 * Stores and reads the rows of artifact_aliases, and builds the host URLs and JSON made from them.
 * Listing and writing yield the same five columns, which one helper turns into an Alias. Queries
 * run on whatever connection or transaction the caller passes in, and their database errors go
 * back to that caller; the sweep takes the pool instead and reports no error.
 */
#include "store/aliases.h"

#include <utility>

#include "platform/log/log.h"

namespace store {

namespace {

// Rows are read by position, 0 to 4, in listAliases and writeAlias, so a change of order here has
// to be made in both.
#define ALIAS_COLUMNS "name, version, created_at, updated_at, expires_at"
constexpr std::string_view kListSQL =
    "SELECT " ALIAS_COLUMNS " FROM artifact_aliases WHERE artifact_id = $1 ORDER BY name";
// On a conflict created_at keeps its old value while the expiry is replaced. With $4 null,
// make_interval and the sum are null too, so writing an alias again without days removes the
// expiry it had.
constexpr std::string_view kWriteSQL =
    "INSERT INTO artifact_aliases(artifact_id, name, version, expires_at) "
    "VALUES ($1, $2, $3, now() + make_interval(days => $4::int)) "
    "ON CONFLICT (artifact_id, name) DO UPDATE SET version = EXCLUDED.version, updated_at = now(), "
    "expires_at = EXCLUDED.expires_at RETURNING " ALIAS_COLUMNS;
#undef ALIAS_COLUMNS

Alias aliasOfRow(std::string_view name, std::int64_t version, pg::TimePoint created, pg::TimePoint updated,
                 std::optional<pg::TimePoint> expires) {
  return Alias{std::string(name), version, created, updated, expires};
}

}  // namespace

// Both ends are allowed: 1 and 3650 pass, 0 and 3651 do not. writeAlias does not make this check
// itself.
bool aliasDaysValid(std::int64_t days) { return days >= 1 && days <= kMaxAliasDays; }

std::string aliasURL(const foundation::Config& cfg, std::string_view artifactID, std::string_view name) {
  return cfg.ArtifactURL(std::string(name) + "--" + std::string(artifactID));
}

std::string versionURL(const foundation::Config& cfg, std::string_view artifactID, std::int64_t version) {
  return cfg.ArtifactURL(std::string(artifactID) + "--v" + std::to_string(version));
}

void writeAliasJSON(text::JsonWriter& w, const foundation::Config& cfg, std::string_view artifactID, const Alias& a) {
  w.beginObject();
  w.key("name").string(a.Name);
  w.key("version").integer(a.Version);
  w.key("url").string(aliasURL(cfg, artifactID, a.Name));
  w.key("created_at").time(a.CreatedAt);
  w.key("updated_at").time(a.UpdatedAt);
  w.key("expires_at").optTime(a.ExpiresAt);
  w.endObject();
}

// There is no filter on expires_at, so an alias past its expiry is still listed until the sweep
// deletes its row.
awaitable<std::expected<std::vector<Alias>, pg::Error>> listAliases(pg::Querier& q, std::string_view artifactID) {
  auto rows = co_await q.query(kListSQL, artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<Alias> out;
  while (rows->next())
    out.push_back(aliasOfRow(rows->text(0), rows->int64(1), rows->time(2), rows->time(3), rows->optTime(4)));
  co_return out;
}

awaitable<std::expected<Alias, StoreError>> writeAlias(const foundation::Context& s, pg::Querier& tx,
                                                       std::string_view artifactID, std::int64_t current,
                                                       const AliasRequest& a) {
  // The version is the current one or a kept one; the name is new only
  // while the artifact has room for another; both read under the
  // artifact's row lock, which every writer of its aliases holds.
  auto row = co_await tx.queryRow(
      "SELECT $2::int = $3::int OR EXISTS(SELECT 1 FROM artifact_versions WHERE artifact_id = $1 AND version = $2), "
      "EXISTS(SELECT 1 FROM artifact_aliases WHERE artifact_id = $1 AND name = $4), "
      "(SELECT count(*) FROM artifact_aliases WHERE artifact_id = $1)",
      artifactID, a.Version, current, a.Name);
  if (!row) co_return std::unexpected(StoreError::database(row.error()));
  // Tested before the limit, so a missing version is the error reported even when the artifact has
  // no room left.
  if (!row->boolean(0)) co_return std::unexpected(StoreError::versionNotFound());
  // The count does not yet include the row about to be added, hence >=: with a limit of 10 and 10
  // rows a new name is refused, while an existing one can still be moved. Expired rows not yet
  // swept take up room as well.
  if (!row->boolean(1) && row->int64(2) >= s.Config.MaxAliasesPerArtifact)
    co_return std::unexpected(StoreError::tooManyAliases(s.Config.MaxAliasesPerArtifact));
  const std::optional<std::int64_t> days = a.ExpiresInDays;
  auto written = co_await tx.queryRow(kWriteSQL, artifactID, a.Name, a.Version, days);
  if (!written) co_return std::unexpected(StoreError::database(written.error()));
  // Built from the RETURNING row, so the times are those the database stored.
  co_return aliasOfRow(written->text(0), written->int64(1), written->time(2), written->time(3), written->optTime(4));
}

awaitable<std::expected<bool, pg::Error>> deleteAlias(pg::Querier& q, std::string_view artifactID,
                                                      std::string_view name) {
  auto n = co_await q.exec("DELETE FROM artifact_aliases WHERE artifact_id = $1 AND name = $2", artifactID, name);
  if (!n) co_return std::unexpected(n.error());
  // The pair is unique, as the upsert's conflict target requires, so at most one row goes.
  co_return *n > 0;
}

awaitable<std::expected<std::vector<std::string>, pg::Error>> aliasesOfVersion(pg::Querier& q,
                                                                               std::string_view artifactID,
                                                                               std::int64_t version) {
  auto rows = co_await q.query(
      "SELECT name FROM artifact_aliases WHERE artifact_id = $1 AND version = $2 ORDER BY name", artifactID, version);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::string> out;
  while (rows->next()) out.emplace_back(rows->text(0));
  co_return out;
}

awaitable<void> sweepExpiredAliases(pg::Pool& db, bool logEach) {
  // A row another sweep (or a writer) holds is passed by, and a row deleted
  // meanwhile is returned by the statement that deleted it only.
  auto swept = co_await db.query(
      "DELETE FROM artifact_aliases WHERE (artifact_id, name) IN (SELECT artifact_id, name FROM artifact_aliases "
      "WHERE expires_at <= now() FOR UPDATE SKIP LOCKED) RETURNING artifact_id::text, name");
  // A failed statement deletes nothing, so its rows are still there for a later sweep.
  if (!swept || !logEach) co_return;
  while (swept->next())
    logging::line("alias expired: " + std::string(swept->text(1)) + "--" + std::string(swept->text(0)));
}

}  // namespace store
