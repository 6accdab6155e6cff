// An administrator removes a user: the rows in one transaction, the folders
// after its commit (user_removal.h says what a crash in between leaves).
#include <variant>

#include "accounts/user_admin.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "store/api.h"
#include "store/fault_point.h"
#include "store/user_removal.h"

namespace store {

using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeOK;

awaitable<void> Api::apiAdminDeleteUser(Request& req, Response& res, const User& admin) {
  const auto id = accounts::parseUserID(req.param("id"));
  if (!id) {
    writeErr(res, 404, "user not found");
    co_return;
  }
  // Settled before a transaction begins, since it needs nothing from the database.
  if (*id == admin.ID) {
    writeErr(res, 403, accounts::kSelfChangeRefused);
    co_return;
  }
  auto tx = co_await foundation::beginOrAnswer(*ctx_.Pool, res);
  // No answer is written here: beginOrAnswer was handed the response for that.
  if (!tx) co_return;
  auto removed = co_await removeUserRows(*tx, *id);
  if (!removed) {
    // The error holds either a refusal or a database failure. Any refusal other than NoSuchUser
    // gets the last-admin text, so a new RemovalRefused value needs a branch of its own here.
    if (const auto* refused = std::get_if<RemovalRefused>(&removed.error())) {
      if (*refused == RemovalRefused::NoSuchUser) {
        writeErr(res, 404, "user not found");
      } else {
        writeErr(res, 409, accounts::kLastAdminRefused);
      }
    } else {
      writeDatabaseError(res);
    }
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    writeDatabaseError(res);
    co_return;
  }
  co_await faultPoint("user-delete-committed");
  // Runs only after the commit because a removed folder cannot be rolled back; a failed commit
  // returns above with the folders untouched.
  co_await removeArtifactFolders(*ctx_.Pool, ctx_.Config.DataDir, std::move(*removed));
  writeOK(res);
}

}  // namespace store
