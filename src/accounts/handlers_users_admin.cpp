// An administrator's view and changes of one account: the full record, and
// disabling (with or without taking the user's artifacts off their hosts),
// promotion and demotion, and the user's own storage quota.
#include <limits>
#include <optional>
#include <string>

#include "accounts/api.h"
#include "accounts/user_admin.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"

namespace accounts {

using foundation::decodeJSON;
using foundation::JsonField;
using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeJSON;
using text::JsonWriter;

namespace {

// The sum and the count are separate subqueries because one join over artifacts and files would
// count an artifact once per file: three files would make it three artifacts. writeUserRecord
// reads these ten columns by position, so both must change together.
constexpr std::string_view kUserRecordSQL =
    "SELECT u.id, u.username, u.is_admin, u.created_at, "
    "(SELECT COALESCE(SUM(f.size), 0) FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = u.id), "
    "u.disabled, u.unpublished, u.quota_bytes, (SELECT count(*) FROM artifacts a WHERE a.owner_id = u.id), "
    "u.last_login_at FROM users u WHERE u.id = $1";

// "quota_bytes" absent: a value no request can mean (a negative is refused).
constexpr std::int64_t kQuotaAbsent = std::numeric_limits<std::int64_t>::min();

void writeUserRecord(Response& res, const pg::Row& r) {
  JsonWriter w;
  w.beginObject().key("user").beginObject();
  w.key("id").integer(r.int64(0));
  w.key("username").string(r.text(1));
  w.key("is_admin").boolean(r.boolean(2));
  w.key("created_at").time(r.time(3));
  w.key("used_bytes").integer(r.int64(4));
  w.key("disabled").boolean(r.boolean(5));
  w.key("unpublished").boolean(r.boolean(6));
  w.key("quota_bytes");
  // NULL means the account has no quota of its own and the default applies; it is written as null
  // to keep it apart from a real quota of 0.
  if (r.isNull(7)) {
    w.null();
  } else {
    w.integer(r.int64(7));
  }
  w.key("artifact_count").integer(r.int64(8));
  w.key("last_login_at").optTime(r.optTime(9));
  w.endObject().endObject();
  writeJSON(res, 200, w);
}

// The pool and the response are held by reference across the query, so callers must await this at
// once, as both handlers do.
awaitable<void> answerRecord(pg::Pool& db, Response& res, std::int64_t id) {
  auto row = co_await db.queryRow(kUserRecordSQL, id);
  if (!row && row.error().noRows) {
    writeErr(res, 404, "user not found");
  } else if (!row) {
    writeDatabaseError(res);
  } else {
    writeUserRecord(res, *row);
  }
}

}  // namespace

awaitable<void> Api::apiAdminGetUser(Request& req, Response& res, const User&) {
  const auto id = parseUserID(req.param("id"));
  if (!id) {
    writeErr(res, 404, "user not found");
    co_return;
  }
  co_await answerRecord(*ctx_.Pool, res, *id);
}

// Applies only the fields the request gives. Checks that need no database come first; the rest run
// in one transaction after lockAccount, so that the decision and the update see the same account.
// Any return before the commit drops the transaction and leaves the account as it was.
awaitable<void> Api::apiAdminPatchUser(Request& req, Response& res, const User& admin) {
  const auto id = parseUserID(req.param("id"));
  if (!id) {
    writeErr(res, 404, "user not found");
    co_return;
  }
  std::optional<bool> disabled, isAdmin, unpublish;
  // Starting from the marker keeps three cases apart: an absent key leaves it, null empties the
  // optional, and a number replaces it.
  std::optional<std::int64_t> quota = kQuotaAbsent;
  const JsonField fields[] = {
      {"disabled", &disabled}, {"is_admin", &isAdmin}, {"unpublish", &unpublish}, {"quota_bytes", &quota}};
  if (!co_await decodeJSON(req, res, fields)) co_return;
  // An empty optional differs from the marker, so an explicit null counts as given.
  const bool quotaGiven = quota != kQuotaAbsent;
  if (quotaGiven && quota && *quota < 0) {
    writeErr(res, 400, "quota_bytes must be a number of bytes from 0, or null for the default");
    co_return;
  }
  // An absent "disabled" fails this too, even if the account is already disabled: the request must
  // state both.
  if (unpublish.value_or(false) && disabled != true) {
    writeErr(res, 400, "unpublish goes with \"disabled\": true");
    co_return;
  }
  // An absent field equals neither true nor false, so administrators can still change their own
  // quota.
  if (*id == admin.ID && (disabled == true || isAdmin == false)) {
    writeErr(res, 403, kSelfChangeRefused);
    co_return;
  }

  auto tx = co_await foundation::beginOrAnswer(*ctx_.Pool, res);
  if (!tx) co_return;
  auto target = co_await lockAccount(*tx, *id);
  if (!target) {
    writeDatabaseError(res);
    co_return;
  }
  // The outer result tells of a database failure, the inner one of a missing account.
  if (!*target) {
    writeErr(res, 404, "user not found");
    co_return;
  }
  const bool wasActiveAdmin = (*target)->IsAdmin && !(*target)->Disabled;
  const bool willBeDisabled = disabled.value_or((*target)->Disabled);
  const bool willBeAdmin = isAdmin.value_or((*target)->IsAdmin);
  // Only a change that takes away an active administrator needs another one to remain. Demoting an
  // administrator who is already disabled skips the query, since the number of active ones stays
  // the same.
  if (wasActiveAdmin && (willBeDisabled || !willBeAdmin)) {
    auto other = co_await otherActiveAdmin(*tx, *id);
    if (!other) {
      writeDatabaseError(res);
      co_return;
    }
    if (!*other) {
      writeErr(res, 409, kLastAdminRefused);
      co_return;
    }
  }

  // Re-enabled, the artifacts are served again; disabled again, the request says.
  std::optional<bool> unpublished;
  // If "disabled" is absent this stays empty, and COALESCE in the update keeps the stored value.
  // Disabling without "unpublish" sets it to false, even if it was true before.
  if (disabled == false) unpublished = false;
  if (disabled == true) unpublished = unpublish.value_or(false);
  // The subquery on old reads the row as it was before this statement, so the returned boolean is
  // true only when unpublished really flipped. $4 separates an absent quota, which keeps the
  // column, from a null one, which clears it.
  auto updated = co_await tx->queryRow(
      "WITH old AS (SELECT unpublished FROM users WHERE id = $1) "
      "UPDATE users u SET disabled = $2, is_admin = $3, "
      "quota_bytes = CASE WHEN $4::boolean THEN $5::bigint ELSE u.quota_bytes END, "
      "unpublished = COALESCE($6::boolean, u.unpublished) "
      "WHERE u.id = $1 RETURNING u.unpublished <> (SELECT unpublished FROM old)",
      *id, willBeDisabled, willBeAdmin, quotaGiven, quotaGiven ? quota : std::optional<std::int64_t>(), unpublished);
  if (!updated) {
    writeDatabaseError(res);
    co_return;
  }
  // Runs only on the change from enabled to disabled, in the same transaction, so a failed delete
  // also undoes the disabling.
  if (willBeDisabled && !(*target)->Disabled) {
    // Disabled: nothing signed in as the user remains.
    auto sessions = co_await tx->exec("DELETE FROM sessions WHERE user_id = $1", *id);
    if (!sessions) {
      writeDatabaseError(res);
      co_return;
    }
    auto tokens = co_await tx->exec("DELETE FROM api_tokens WHERE user_id = $1", *id);
    if (!tokens) {
      writeDatabaseError(res);
      co_return;
    }
  }
  // Sends one notification per artifact of the user, and none when unpublished kept its value.
  if (updated->boolean(0)) {
    // The hosts' row query looks at the owner: every instance drops what it
    // keeps of these artifacts, as for a change of their rows (sent at commit).
    auto told = co_await tx->exec("SELECT pg_notify('artifact_rows', id::text) FROM artifacts WHERE owner_id = $1", *id);
    if (!told) {
      writeDatabaseError(res);
      co_return;
    }
  }
  if (auto committed = co_await tx->commit(); !committed) {
    writeDatabaseError(res);
    co_return;
  }
  // Read again after the commit, so the answer shows the stored record, with fields the request
  // left alone. The change stands even if this read fails.
  co_await answerRecord(*ctx_.Pool, res, *id);
}

}  // namespace accounts
