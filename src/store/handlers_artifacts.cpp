// The artifact API: quota, creation and file addition (drivers of the upload
// transaction), and the owner's queries and maintenance operations.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "accounts/user.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/text/utf8.h"
#include "store/api.h"
#include "store/artifacts.h"
#include "store/paths.h"
#include "store/recovery.h"
#include "store/store_error.h"
#include "store/upload_budget.h"
#include "store/upload_slots.h"
#include "store/upload_transaction.h"
#include "store/uploads.h"
#include "store/user_quota.h"

namespace store {

using foundation::decodeJSON;
using foundation::JsonField;
using text::JsonWriter;
using foundation::writeErr;
using foundation::writeJSON;
using foundation::writeOK;

std::expected<std::string, std::string> newArtifactName(std::string_view given) {
  // Stored as text: bytes that are not UTF-8 are replaced, as in JSON bodies; a NUL is refused as there.
  if (given.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid name: contains a NUL byte"));
  std::string name = text::utf8::sanitize(given);
  if (name.empty()) name = "artifact";
  return std::string(cutUTF8(name, kMaxNameBytes));
}

namespace {

using UserHandlerPtr = std::shared_ptr<const UserHandler>;

awaitable<void> uploadSlotGate(const Context* s, UserHandlerPtr h, Request& req, Response& res, const User& u) {
  if (!s->UploadSlots) {
    co_await (*h)(req, res, u);
    co_return;
  }
  auto slot = co_await takeUploadSlot(s->UploadSlots, u.ID);
  if (!slot) {
    writeStoreError(res, StoreError::database(slot.error()));
    co_return;
  }
  if (!*slot) {
    req.body->abandon();
    writeStoreError(res, StoreError::tooManyUploads());
    co_return;
  }
  co_await (*h)(req, res, u);
  // Given back before the answer goes out, so that a client that waits for
  // it finds the slot free.
  co_await (*slot)->release();
}

// Checks what can be refused before the body is read, then stages the
// request's files within the budget; answers the error when either fails.
awaitable<bool> stageRequest(const Context& s, Request& req, Response& res, std::int64_t ownerID,
                             std::string_view artifactID, std::string& name, Uploads& out) {
  auto budget = co_await admitUpload(s, req, ownerID, artifactID);
  if (!budget) {
    // Answered without the body: the client need not send it.
    req.body->abandon();
    writeStoreError(res, budget.error());
    co_return false;
  }
  auto parsed = co_await parseUpload(s, req, name, *budget, out);
  if (!parsed) writeStoreError(res, parsed.error());
  co_return parsed.has_value();
}

// Answers an upload transaction's outcome: `status` with the artifact, or its error.
void answerStored(Response& res, int status, const std::expected<ArtifactJSON, StoreError>& stored) {
  if (stored)
    writeJSON(res, status, artifactReply(*stored));
  else
    writeStoreError(res, stored.error());
}

}  // namespace

UserHandler Api::limitUploads(UserHandler h) {
  UserHandlerPtr inner = std::make_shared<const UserHandler>(std::move(h));
  const Context* ctx = &ctx_;
  return [ctx, inner](Request& req, Response& res, const User& u) { return uploadSlotGate(ctx, inner, req, res, u); };
}

awaitable<void> Api::apiQuota(Request&, Response& res, const User& user) {
  auto used = co_await quotaUsage(*ctx_.Pool, user.ID);
  if (!used) {
    writeStoreError(res, StoreError::database(used.error()));
    co_return;
  }
  auto limit = co_await userQuotaBytes(ctx_, *ctx_.Pool, user.ID);
  if (!limit) {
    writeStoreError(res, StoreError::database(limit.error()));
    co_return;
  }
  JsonWriter w;
  w.beginObject();
  w.key("limit_bytes").integer(*limit);
  w.key("remaining_bytes").integer(*limit - *used);
  w.key("used_bytes").integer(*used);
  w.endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiCreateArtifact(Request& req, Response& res, const User& user) {
  Uploads uploads;
  std::string name;
  if (!co_await stageRequest(ctx_, req, res, user.ID, "", name, uploads)) co_return;
  auto named = newArtifactName(name);
  if (!named) {
    writeErr(res, 400, named.error());
    co_return;
  }
  const UploadPlan plan{user.ID, "", *named, /*ListFiles=*/false};
  answerStored(res, 201, co_await storeUpload(ctx_, plan, uploads.files));
}

awaitable<void> Api::apiAddFiles(Request& req, Response& res, const User& user) {
  // The owner is checked before the body is read: nothing is staged for
  // another user's artifact or a missing one.
  auto found = co_await artifactForOwner(ctx_, req.param("id"), user.ID);
  if (!found) {
    writeStoreError(res, StoreError::notFound(found.error().message));
    co_return;
  }
  Uploads uploads;
  std::string ignoredName;  // adding files never renames the artifact
  if (!co_await stageRequest(ctx_, req, res, user.ID, found->ID, ignoredName, uploads)) co_return;
  // The canonical id, however the request wrote it; the answer lists all files.
  const UploadPlan plan{user.ID, found->ID, "", /*ListFiles=*/true};
  answerStored(res, 200, co_await storeUpload(ctx_, plan, uploads.files));
}

awaitable<void> Api::apiListArtifacts(Request&, Response& res, const User& user) {
  auto list = co_await ownerArtifacts(ctx_, user.ID);
  if (!list) {
    writeStoreError(res, StoreError::database(list.error()));
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("artifacts").beginArray();
  for (const auto& a : *list) writeArtifactJSON(w, a);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiGetArtifact(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto summary = co_await artifactSummary(ctx_, *ctx_.Pool, *a);
  if (!summary) {
    writeStoreError(res, StoreError::database(summary.error()));
    co_return;
  }
  auto files = co_await listFiles(ctx_, *ctx_.Pool, a->ID);
  if (!files) {
    writeStoreError(res, StoreError::database(files.error()));
    co_return;
  }
  summary->Files = std::move(*files);
  writeJSON(res, 200, artifactReply(*summary));
}

awaitable<void> Api::apiRenameArtifact(Request& req, Response& res, const User& user) {
  std::string name;
  const JsonField fields[] = {{"name", &name}};
  if (!co_await decodeJSON(req, res, fields)) co_return;
  const std::string_view trimmed = text::utf8::trimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    writeErr(res, 400, "name must be 1-120 characters");
    co_return;
  }
  auto changed = co_await renameArtifact(*ctx_.Pool, req.param("id"), user.ID, trimmed);
  if (!changed) {
    writeStoreError(res, StoreError::database(changed.error()));
    co_return;
  }
  if (!*changed) {
    writeStoreError(res, StoreError::notFound());
    co_return;
  }
  writeOK(res);
}

awaitable<void> Api::apiDeleteArtifact(Request& req, Response& res, const User& user) {
  // The row goes first; the folder is named by the canonical id it had.
  auto deleted = co_await deleteArtifact(*ctx_.Pool, req.param("id"), user.ID);
  if (!deleted) {
    writeStoreError(res, StoreError::database(deleted.error()));
    co_return;
  }
  if (!*deleted) {
    writeStoreError(res, StoreError::notFound());
    co_return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(artifactDir(ctx_, **deleted), ignored);
  std::filesystem::remove_all(versionsDir(ctx_.Config.DataDir, **deleted), ignored);
  writeOK(res);
}

awaitable<void> Api::apiDeleteFile(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  const auto checked = checkedPath(req.queryParam("path").value_or(""));
  if (!checked) {
    writeErr(res, 400, checked.error());
    co_return;
  }
  const std::string& path = *checked;
  if (path.empty()) {
    writeErr(res, 400, "path query parameter required");
    co_return;
  }
  // Under the owner's lock, as uploads change the folder, and after what an
  // unfinished placement left is put right: it cannot bring the file back.
  auto tx = co_await foundation::beginOrAnswer(*ctx_.Pool, res);
  if (!tx) co_return;
  auto locked = co_await lockOwner(*tx, user.ID);
  if (!locked) {
    writeStoreError(res, StoreError::database(locked.error()));
    co_return;
  }
  auto settled = co_await settleArtifactPlacements(*tx, ctx_.Config.DataDir, a->ID);
  if (!settled) {
    writeStoreError(res, StoreError::database(settled.error()));
    co_return;
  }
  auto deleted = co_await deleteFileRow(*tx, a->ID, path);
  if (!deleted) {
    writeStoreError(res, StoreError::database(deleted.error()));
    co_return;
  }
  if (!*deleted) {
    writeStoreError(res, StoreError::fileNotFound());
    co_return;
  }
  const std::string dir = artifactDir(ctx_, a->ID);
  const std::string file = storedFile(dir, path);
  if (within(dir, file)) ::unlink(file.c_str());
  if (auto committed = co_await tx->commit(); !committed) {
    writeStoreError(res, StoreError::database(committed.error()));
    co_return;
  }
  writeOK(res);
}

}  // namespace store
