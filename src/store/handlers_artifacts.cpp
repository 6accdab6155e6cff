// The artifact API: quota, creation and file addition, and the owner's
// queries and maintenance operations.
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "accounts/user.h"
#include "foundation/http_util.h"
#include "foundation/server.h"
#include "foundation/utf8.h"
#include "store/artifacts.h"
#include "store/paths.h"
#include "store/uploads.h"

namespace store {

namespace {

constexpr std::size_t kMaxNameBytes = 120;
constexpr std::string_view kArtifactSQL =
    "SELECT id::text, owner_id, name, created_at, updated_at FROM artifacts WHERE id = $1";

// Takes the owner's row lock for the rest of the transaction: the quota
// check and the storing of one user's files run one upload at a time, so
// concurrent uploads cannot together go over the quota. (FOR NO KEY UPDATE
// does not wait for the key-share locks that inserting artifact rows takes.)
awaitable<bool> lockOwner(pg::Tx& tx, std::int64_t ownerID) {
  auto row = co_await tx.queryRow("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE", ownerID);
  co_return row.has_value();
}

// Answers a failed quota check: 413 with its message, or 500.
void writeQuotaFailure(http::Response& res, const std::variant<QuotaError, pg::Error>& err) {
  if (const auto* q = std::get_if<QuotaError>(&err))
    foundation::writeErr(res, 413, q->message());
  else
    foundation::writeErr(res, 500, "database error");
}

}  // namespace

// The single-artifact reply for an artifact whose owner the caller has checked.
awaitable<void> aidetail(const Server& s, http::Response& res, std::string_view id) {
  auto row = co_await s.db->queryRow(kArtifactSQL, id);
  if (!row) {
    foundation::writeErr(res, 404, "artifact not found");
    co_return;
  }
  Artifact a{std::string(row->text(0)), row->int64(1), std::string(row->text(2)), row->time(3), row->time(4)};
  auto summary = co_await artifactSummary(s, *s.db, a);
  if (!summary) {
    foundation::writeErr(res, 500, "database error");
    co_return;
  }
  auto files = co_await listFiles(s, a.ID);
  if (!files) {
    foundation::writeErr(res, 500, "database error");
    co_return;
  }
  summary->Files = std::move(*files);
  foundation::writeJSON(res, 200, artifactReply(*summary));
}

}  // namespace store

namespace foundation {

using namespace store;

namespace {

// Handlers run behind requireAuth, which attaches the user; without one the
// answer is what requireAuth would have given.
const accounts::User* signedIn(Request& req, Response& res) {
  const accounts::User* u = accounts::userFromCtx(req);
  if (!u) writeErr(res, 401, "authentication required");
  return u;
}

}  // namespace

awaitable<void> Server::apiQuota(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  auto used = co_await quotaUsage(*db, user->ID);
  if (!used) {
    writeErr(res, 500, "database error");
    co_return;
  }
  JsonWriter w;
  w.beginObject();
  w.key("limit_bytes").integer(cfg.UserQuotaBytes);
  w.key("remaining_bytes").integer(cfg.UserQuotaBytes - *used);
  w.key("used_bytes").integer(*used);
  w.endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Server::apiCreateArtifact(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  Uploads uploads;
  std::string name;
  if (auto parsed = co_await parseUpload(*this, req, name, uploads); !parsed) {
    writeErr(res, 400, parsed.error());
    co_return;
  }
  if (name.empty()) name = "artifact";
  name = std::string(cutUTF8(name, kMaxNameBytes));

  auto tx = co_await db->begin();
  if (!tx) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (!co_await lockOwner(*tx, user->ID)) {
    writeErr(res, 500, "database error");
    co_return;
  }
  auto created = co_await tx->queryRow("INSERT INTO artifacts(owner_id, name) VALUES ($1, $2) RETURNING id::text",
                                       user->ID, name);
  if (!created) {
    writeErr(res, 500, "database error");
    co_return;
  }
  const std::string id(created->text(0));
  if (auto fits = co_await checkQuota(*this, *tx, user->ID, "", sizesOf(uploads.files)); !fits) {
    writeQuotaFailure(res, fits.error());
    co_return;
  }
  Placement placement(*this, artifactDir(id), /*newFolder=*/true);
  if (auto stored = co_await storeFiles(*tx, id, uploads.files, placement); !stored) {
    placement.undo();
    writeErr(res, 500, "could not store files");
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    placement.undo();
    writeErr(res, 500, "database error");
    co_return;
  }
  placement.keep();

  auto row = co_await db->queryRow(kArtifactSQL, id);
  if (!row) {
    writeErr(res, 500, "database error");
    co_return;
  }
  Artifact a{std::string(row->text(0)), row->int64(1), std::string(row->text(2)), row->time(3), row->time(4)};
  auto summary = co_await artifactSummary(*this, *db, a);
  if (!summary) {
    writeErr(res, 500, "database error");
    co_return;
  }
  writeJSON(res, 201, artifactReply(*summary));
}

awaitable<void> Server::apiAddFiles(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  // The owner is checked before the body is read: nothing is staged for
  // another user's artifact or a missing one.
  auto found = co_await artifactForOwner(*this, req.param("id"), user->ID);
  if (!found) {
    writeErr(res, 404, "artifact not found");
    co_return;
  }
  const std::string id = found->ID;  // canonical, however the request wrote it

  Uploads uploads;
  std::string ignoredName;  // adding files never renames the artifact
  if (auto parsed = co_await parseUpload(*this, req, ignoredName, uploads); !parsed) {
    writeErr(res, 400, parsed.error());
    co_return;
  }

  auto tx = co_await db->begin();
  if (!tx) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (!co_await lockOwner(*tx, user->ID)) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (auto fits = co_await checkQuota(*this, *tx, user->ID, id, sizesOf(uploads.files)); !fits) {
    writeQuotaFailure(res, fits.error());
    co_return;
  }
  Placement placement(*this, artifactDir(id), /*newFolder=*/false);
  if (auto stored = co_await storeFiles(*tx, id, uploads.files, placement); !stored) {
    placement.undo();
    writeErr(res, 500, "could not store files");
    co_return;
  }
  if (auto touched = co_await tx->exec("UPDATE artifacts SET updated_at = now() WHERE id = $1", id); !touched) {
    placement.undo();
    writeErr(res, 500, "database error");
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    placement.undo();
    writeErr(res, 500, "database error");
    co_return;
  }
  placement.keep();
  co_await aidetail(*this, res, id);
}

awaitable<void> Server::apiListArtifacts(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  auto list = co_await ownerArtifacts(*this, user->ID);
  if (!list) {
    writeErr(res, 500, "database error");
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("artifacts").beginArray();
  for (const auto& a : *list) writeArtifactJSON(w, a);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Server::apiGetArtifact(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  auto a = co_await artifactForOwner(*this, req.param("id"), user->ID);
  if (!a) {
    writeErr(res, 404, "artifact not found");
    co_return;
  }
  auto summary = co_await artifactSummary(*this, *db, *a);
  if (!summary) {
    writeErr(res, 500, "database error");
    co_return;
  }
  auto files = co_await listFiles(*this, a->ID);
  if (!files) {
    writeErr(res, 500, "database error");
    co_return;
  }
  summary->Files = std::move(*files);
  writeJSON(res, 200, artifactReply(*summary));
}

awaitable<void> Server::apiRenameArtifact(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  std::string name;
  const JsonField fields[] = {{"name", &name}};
  if (!co_await decodeJSON(req, res, fields)) co_return;
  const std::string_view trimmed = foundation::utf8::trimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    writeErr(res, 400, "name must be 1-120 characters");
    co_return;
  }
  auto changed = co_await db->exec("UPDATE artifacts SET name = $1, updated_at = now() WHERE id = $2 AND owner_id = $3",
                                   trimmed, req.param("id"), user->ID);
  if (!changed) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (*changed == 0) {
    writeErr(res, 404, "artifact not found");
    co_return;
  }
  writeOK(res);
}

awaitable<void> Server::apiDeleteArtifact(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  // The row goes first; RETURNING gives the canonical id that names the folder.
  auto deleted = co_await db->query("DELETE FROM artifacts WHERE id = $1 AND owner_id = $2 RETURNING id::text",
                                    req.param("id"), user->ID);
  if (!deleted) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (!deleted->next()) {
    writeErr(res, 404, "artifact not found");
    co_return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(artifactDir(deleted->text(0)), ignored);
  writeOK(res);
}

awaitable<void> Server::apiDeleteFile(Request& req, Response& res) {
  const auto* user = signedIn(req, res);
  if (!user) co_return;
  auto a = co_await artifactForOwner(*this, req.param("id"), user->ID);
  if (!a) {
    writeErr(res, 404, "artifact not found");
    co_return;
  }
  const std::string path = sanitizePath(req.queryParam("path").value_or(""));
  if (path.empty()) {
    writeErr(res, 400, "path query parameter required");
    co_return;
  }
  auto deleted = co_await db->exec("DELETE FROM files WHERE artifact_id = $1 AND path = $2", a->ID, path);
  if (!deleted) {
    writeErr(res, 500, "database error");
    co_return;
  }
  if (*deleted == 0) {
    writeErr(res, 404, "file not found");
    co_return;
  }
  const std::string dir = artifactDir(a->ID);
  const std::string file = storedFile(dir, path);
  if (within(dir, file)) ::unlink(file.c_str());
  writeOK(res);
}

}  // namespace foundation
