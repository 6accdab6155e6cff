// The aliases API: an artifact's aliases listed, set (made or moved) and
// deleted; the deletion of a kept version, which its aliases hold; and what
// a user's versions hold against the history limit.
#include <charconv>
#include <limits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/user.h"
#include "foundation/http_util.h"
#include "store/alias_name.h"
#include "store/aliases.h"
#include "store/api.h"
#include "store/artifacts.h"
#include "store/deploy_statements.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/store_error.h"

namespace store {

using foundation::writeErr;
using foundation::writeJSON;
using text::JsonWriter;

namespace {

// The aliases' writers and a version's deletion take the owner's lock and
// then the artifact's, as deploys do: a deploy that prunes the owner's
// versions never meets an alias set meanwhile.
awaitable<std::expected<std::int64_t, StoreError>> lockForAliases(pg::Tx& tx, const Artifact& a) {
  if (auto owner = co_await lockOwner(tx, a.OwnerID); !owner)
    co_return std::unexpected(StoreError::database(owner.error()));
  auto locked = co_await lockArtifactForDeploy(tx, a.ID, a.OwnerID);
  // No row here means the artifact went away after the caller looked it up, so it is answered as
  // not found and not as a database failure.
  if (!locked)
    co_return std::unexpected(locked.error().noRows ? StoreError::notFound() : StoreError::database(locked.error()));
  // Read under the locks, so callers can compare against it until their transaction ends.
  co_return locked->Version;
}

// Accepts a whole positive 32-bit decimal and nothing else. "12" gives 12; "12a" stops before its
// end, "+3" and "" do not parse, "0" and "-1" fail the sign check, and "3000000000" is out of
// range. All of these give nullopt.
std::optional<std::int64_t> versionParam(std::string_view n) {
  std::int32_t version = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), version);
  if (ec != std::errc() || end != n.data() + n.size() || version <= 0) return std::nullopt;
  return version;
}

std::string aliasReply(const foundation::Config& cfg, std::string_view id, const Alias& a) {
  JsonWriter w;
  w.beginObject().key("alias");
  writeAliasJSON(w, cfg, id, a);
  w.endObject();
  return w.take();
}

}  // namespace

awaitable<void> Api::apiListAliases(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  // Empty means ownedArtifact has already written the answer, so the handler only returns; the
  // other handlers here rely on the same.
  if (!a) co_return;
  auto aliases = co_await listAliases(*ctx_.Pool, a->ID);
  if (!aliases) {
    writeStoreError(res, StoreError::database(aliases.error()));
    co_return;
  }
  // An artifact without aliases answers with an empty array, not with an error.
  JsonWriter w;
  w.beginObject().key("aliases").beginArray();
  for (const auto& al : *aliases) writeAliasJSON(w, ctx_.Config, a->ID, al);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

// Checks the name, the version and the expiry before it opens a transaction, so a malformed
// request takes no lock. Then the order is lock, write, commit, answer.
awaitable<void> Api::apiPutAlias(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  AliasRequest want;
  want.Name = std::string(req.param("name"));
  if (auto fault = aliasNameFault(want.Name)) {
    writeErr(res, 400, "invalid alias: " + *fault);
    co_return;
  }
  std::optional<std::int64_t> version;
  // Both targets are optionals: a version left out is told apart from a given one, and an expiry
  // left out skips the range check.
  const foundation::JsonField fields[] = {{"version", &version}, {"expires_in_days", &want.ExpiresInDays}};
  if (!co_await foundation::decodeJSON(req, res, fields)) co_return;
  if (!version || *version <= 0) {
    writeErr(res, 400, "version must be a version number");
    co_return;
  }
  if (want.ExpiresInDays && !aliasDaysValid(*want.ExpiresInDays)) {
    writeErr(res, 400, "expires_in_days must be from 1 to 3650, or null for no expiry");
    co_return;
  }
  // Versions are numbered in 32 bits: a larger number names none.
  if (*version > std::numeric_limits<std::int32_t>::max()) {
    // 2147483647 still goes on to writeAlias, while 2147483648 ends here as an unknown version.
    // Without this check it would reach code that deals in 32-bit version numbers.
    writeStoreError(res, StoreError::versionNotFound());
    co_return;
  }
  want.Version = *version;
  auto tx = co_await ctx_.Pool->begin();
  if (!tx) {
    writeStoreError(res, StoreError::database(tx.error()));
    co_return;
  }
  // Must come before writeAlias, which is given the current version as read under the locks. The
  // early returns from here on leave the transaction uncommitted, so no alias is kept.
  auto current = co_await lockForAliases(*tx, *a);
  if (!current) {
    writeStoreError(res, current.error());
    co_return;
  }
  auto written = co_await writeAlias(ctx_, *tx, a->ID, *current, want);
  if (!written) {
    writeStoreError(res, written.error());
    co_return;
  }
  // The reply is written only after this succeeds, so a client is never told of an alias that was
  // not stored.
  if (auto committed = co_await tx->commit(); !committed) {
    writeStoreError(res, StoreError::database(committed.error()));
    co_return;
  }
  writeJSON(res, 200, aliasReply(ctx_.Config, a->ID, *written));
}

awaitable<void> Api::apiDeleteAlias(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto deleted = co_await deleteAlias(*ctx_.Pool, a->ID, req.param("name"));
  if (!deleted) {
    writeStoreError(res, StoreError::database(deleted.error()));
    co_return;
  }
  // Two levels of result: the outer one failed in the database, the inner false means that no
  // alias of that name was there to delete.
  if (!*deleted) {
    writeStoreError(res, StoreError::aliasNotFound());
    co_return;
  }
  foundation::writeOK(res);
}

// Refuses the current version and any version an alias names, then deletes the row, commits, and
// removes the folder last. Both refusals are decided under the locks that the delete also runs
// under.
awaitable<void> Api::apiDeleteVersion(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  const auto version = versionParam(req.param("n"));
  if (!version) {
    writeStoreError(res, StoreError::versionNotFound());
    co_return;
  }
  auto tx = co_await ctx_.Pool->begin();
  if (!tx) {
    writeStoreError(res, StoreError::database(tx.error()));
    co_return;
  }
  auto current = co_await lockForAliases(*tx, *a);
  if (!current) {
    writeStoreError(res, current.error());
    co_return;
  }
  // Compared after locking, since a deploy could otherwise change which version is current between
  // the check and the delete. With current 7, a request for 7 is refused and one for 6 goes on.
  if (*version == *current) {
    writeStoreError(res, StoreError::versionInUse("cannot delete the current version"));
    co_return;
  }
  // Read through the same transaction, so an alias set through apiPutAlias either shows up here or
  // waits until this deletion has ended.
  auto names = co_await aliasesOfVersion(*tx, a->ID, *version);
  if (!names) {
    writeStoreError(res, StoreError::database(names.error()));
    co_return;
  }
  if (!names->empty()) {
    std::string list;
    // The separator goes before each name but the first: "beta" and "live" become "beta, live".
    for (const auto& n : *names) list += (list.empty() ? "" : ", ") + n;
    writeStoreError(res, StoreError::versionInUse("version has aliases: " + list));
    co_return;
  }
  auto deleted = co_await tx->exec("DELETE FROM artifact_versions WHERE artifact_id = $1 AND version = $2", a->ID,
                                   *version);
  if (!deleted) {
    writeStoreError(res, StoreError::database(deleted.error()));
    co_return;
  }
  // The row count doubles as the existence check: 0 means the version was never kept or is already
  // gone.
  if (*deleted == 0) {
    writeStoreError(res, StoreError::versionNotFound());
    co_return;
  }
  // Has to precede the folder's removal: if the commit fails, the rows stay and their files are
  // still on disk.
  if (auto committed = co_await tx->commit(); !committed) {
    writeStoreError(res, StoreError::database(committed.error()));
    co_return;
  }
  // The rows are gone, so no host serves the folder any more.
  std::error_code ec;
  // Passing ec keeps a filesystem error from being thrown. The version is already deleted by now,
  // so the answer stays OK whatever happens here.
  std::filesystem::remove_all(versionDir(ctx_.Config.DataDir, a->ID, *version), ec);
  foundation::writeOK(res);
}

awaitable<void> Api::apiUsage(Request&, Response& res, const User& user) {
  // All five figures come from this one call and depend on the signed-in user alone; nothing is
  // read from the request.
  auto u = co_await ownerUsage(ctx_, *ctx_.Pool, user.ID);
  if (!u) {
    writeStoreError(res, StoreError::database(u.error()));
    co_return;
  }
  JsonWriter w;
  w.beginObject();
  w.key("current_bytes").integer(u->CurrentBytes);
  w.key("history_bytes").integer(u->HistoryBytes);
  w.key("history_limit_bytes").integer(u->HistoryLimitBytes);
  w.key("versions").integer(u->Versions);
  w.key("aliases").integer(u->Aliases);
  w.endObject();
  writeJSON(res, 200, w);
}

}  // namespace store
