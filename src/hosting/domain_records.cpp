/*
 * Reads and writes the rows of artifact_domains and renders them as JSON. The statements that
 * return rows share one column list, which domainOf turns into a Domain. A row starts as pending
 * or active in addDomain; claimDueDomains hands out pending ones for checking, and recordCheck
 * stores what the check found. Database errors come back as the unexpected value, kept apart from
 * an empty result.
 */
#include "hosting/domain_records.h"

#include <utility>

#include "hosting/domain_names.h"
#include "platform/crypto/random_token.h"

namespace hosting {

namespace {

using boost::asio::awaitable;

// domainOf reads these by position, 0 to 6, so a change of order or number here needs the same
// change there.
constexpr std::string_view kColumns =
    "name, artifact_id::text, status, verification_value, created_at, verified_at, last_error";

Domain domainOf(const pg::Rows& r) {
  Domain d;
  d.Name = r.text(0);
  d.ArtifactID = r.text(1);
  d.Status = r.text(2);
  d.VerificationValue = r.text(3);
  d.CreatedAt = r.time(4);
  d.VerifiedAt = r.optTime(5);
  if (!r.isNull(6)) d.LastError = std::string(r.text(6));
  return d;
}

std::vector<Domain> domainsOf(pg::Rows rows) {
  std::vector<Domain> out;
  while (rows.next()) out.push_back(domainOf(rows));
  return out;
}

std::string statement(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += kColumns;
  s += tail;
  return s;
}

// $3 is the verify flag: true gives 'pending' with no verified_at, false gives 'active' verified
// now. A name that is already taken returns no row instead of an error, which addDomain relies on.
const std::string kInsertSQL = statement(
    "INSERT INTO artifact_domains(name, artifact_id, status, verification_value, verified_at) "
    "VALUES ($1, $2, CASE WHEN $3 THEN 'pending' ELSE 'active' END, $4, CASE WHEN $3 THEN NULL ELSE now() END) "
    "ON CONFLICT (name) DO NOTHING RETURNING ",
    "");
const std::string kListSQL = statement("SELECT ", " FROM artifact_domains WHERE artifact_id = $1 ORDER BY created_at, name");
const std::string kFindSQL = statement("SELECT ", " FROM artifact_domains WHERE artifact_id = $1 AND name = $2");
// $4 is the problem found, NULL for none: NULL activates the row and clears last_error, a text
// leaves it pending. Matching the value and 'pending' as well keeps a late result off a row that
// was removed and added again with a new value, or that is active by now.
const std::string kCheckedSQL = statement(
    "UPDATE artifact_domains SET last_checked_at = now(), "
    "status = CASE WHEN $4::text IS NULL THEN 'active' ELSE status END, "
    "verified_at = CASE WHEN $4::text IS NULL THEN now() ELSE verified_at END, last_error = $4 "
    "WHERE name = $1 AND artifact_id = $2 AND verification_value = $3 AND status = 'pending' RETURNING ",
    "");
// SKIP LOCKED lets instances that claim at the same time take different rows instead of waiting
// for each other. Names never checked come first, then those checked longest ago. With an interval
// of 300, a row checked 100 seconds ago is left alone.
const std::string kClaimSQL = statement(
    "UPDATE artifact_domains SET last_checked_at = now() WHERE name IN (SELECT name FROM artifact_domains "
    "WHERE status = 'pending' AND (last_checked_at IS NULL OR last_checked_at <= now() - make_interval(secs => $1::double precision)) "
    "ORDER BY last_checked_at NULLS FIRST LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING ",
    "");

}  // namespace

void writeDomainJSON(text::JsonWriter& w, const Domain& d) {
  w.beginObject();
  w.key("name").string(d.Name);
  w.key("status").string(d.Status);
  w.key("verification").beginObject();
  w.key("type").string("TXT");
  w.key("name").string(verificationRecordName(d.Name));
  w.key("value").string(d.VerificationValue);
  w.endObject();
  w.key("created_at").time(d.CreatedAt);
  w.key("verified_at").optTime(d.VerifiedAt);
  w.key("last_error");
  if (d.LastError)
    w.string(*d.LastError);
  else
    w.null();
  w.endObject();
}

std::string domainReply(const Domain& d) {
  text::JsonWriter w;
  w.beginObject().key("domain");
  writeDomainJSON(w, d);
  w.endObject();
  return w.take();
}

awaitable<std::expected<Added, pg::Error>> addDomain(pg::Pool& pool, const std::string& artifactID,
                                                     const std::string& name, bool verify, std::int64_t limit) {
  auto tx = co_await pool.begin();
  if (!tx) co_return std::unexpected(tx.error());
  // The lock lasts until the transaction ends, so a second add to the same artifact waits here
  // before it counts. Adds to different artifacts do not wait for each other; between those, ON
  // CONFLICT decides who gets the name.
  auto locked = co_await tx->exec("SELECT 1 FROM artifacts WHERE id = $1 FOR UPDATE", artifactID);
  if (!locked) co_return std::unexpected(locked.error());
  // Looks across all artifacts, as a name can belong to one at a time.
  auto owner = co_await tx->query("SELECT artifact_id::text FROM artifact_domains WHERE name = $1", name);
  if (!owner) co_return std::unexpected(owner.error());
  if (owner->next()) {
    if (owner->text(0) != artifactID) co_return Added{AddOutcome::InUse, {}};
    auto existing = co_await findDomain(*tx, artifactID, name);
    if (!existing) co_return std::unexpected(existing.error());
    // When the second read no longer finds the row, the code goes on to count and insert as for a
    // new name.
    if (*existing) co_return Added{AddOutcome::Existing, std::move(**existing)};
  }
  auto count = co_await tx->queryRow("SELECT count(*) FROM artifact_domains WHERE artifact_id = $1", artifactID);
  if (!count) co_return std::unexpected(count.error());
  // Pending and active names both count: with a limit of 5, the fifth is added and the sixth
  // refused. A name the artifact already has was answered above, so it is never refused for the
  // limit.
  if (count->int64(0) >= limit) co_return Added{AddOutcome::TooMany, {}};
  // Each add draws a new value, so a TXT record left from an earlier add of the name does not
  // verify this one.
  const std::string value = std::string(kVerificationPrefix) + crypto::randomToken().substr(0, 32);
  auto inserted = co_await tx->query(kInsertSQL, name, artifactID, verify, value);
  if (!inserted) co_return std::unexpected(inserted.error());
  auto rows = domainsOf(std::move(*inserted));
  // Taken by another artifact since it was looked for.
  if (rows.empty()) co_return Added{AddOutcome::InUse, {}};
  // The new row is reported only once the commit has succeeded.
  if (auto committed = co_await tx->commit(); !committed) co_return std::unexpected(committed.error());
  co_return Added{AddOutcome::Added, std::move(rows.front())};
}

awaitable<std::expected<std::vector<Domain>, pg::Error>> artifactDomains(pg::Querier& q,
                                                                         const std::string& artifactID) {
  auto rows = co_await q.query(kListSQL, artifactID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return domainsOf(std::move(*rows));
}

awaitable<std::expected<std::optional<Domain>, pg::Error>> findDomain(pg::Querier& q, const std::string& artifactID,
                                                                      const std::string& name) {
  auto rows = co_await q.query(kFindSQL, artifactID, name);
  if (!rows) co_return std::unexpected(rows.error());
  auto found = domainsOf(std::move(*rows));
  // No row is a successful answer with nothing in it, not an error.
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

awaitable<std::expected<bool, pg::Error>> removeDomain(pg::Querier& q, const std::string& artifactID,
                                                       const std::string& name) {
  auto n = co_await q.exec("DELETE FROM artifact_domains WHERE artifact_id = $1 AND name = $2", artifactID, name);
  if (!n) co_return std::unexpected(n.error());
  co_return *n > 0;
}

awaitable<std::expected<std::optional<Domain>, pg::Error>> recordCheck(pg::Querier& q, const Domain& checked,
                                                                       const std::optional<std::string>& error) {
  // An empty error is what makes the statement activate the row.
  auto rows = co_await q.query(kCheckedSQL, checked.Name, checked.ArtifactID, checked.VerificationValue, error);
  if (!rows) co_return std::unexpected(rows.error());
  auto updated = domainsOf(std::move(*rows));
  if (!updated.empty()) co_return std::move(updated.front());
  // Active already (another check got there first), or gone.
  co_return co_await findDomain(q, checked.ArtifactID, checked.Name);
}

awaitable<std::expected<std::vector<Domain>, pg::Error>> claimDueDomains(pg::Querier& q, std::chrono::seconds interval,
                                                                         int limit) {
  // The claim stamps last_checked_at before any DNS look, so a name whose check is never finished
  // comes up again after the interval.
  auto rows = co_await q.query(kClaimSQL, static_cast<std::int64_t>(interval.count()), limit);
  if (!rows) co_return std::unexpected(rows.error());
  co_return domainsOf(std::move(*rows));
}

}  // namespace hosting
