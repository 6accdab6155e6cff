// A signed-in user's password change: the current password proves it is
// them; the change ends every other session of theirs (their tokens stay).
#include <array>
#include <string>

#include "accounts/api.h"
#include "accounts/auth.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/http/cookies.h"

namespace accounts {

using foundation::decodeJSON;
using foundation::JsonField;
using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeOK;

awaitable<void> Api::apiChangePassword(Request& req, Response& res, const User& user) {
  std::string current, next;
  const std::array<JsonField, 2> fields{JsonField{"current", &current}, JsonField{"new", &next}};
  if (!co_await decodeJSON(req, res, fields)) co_return;
  // Signup's rules, answered before any hashing.
  if (next.size() < kMinPasswordBytes) {
    writeErr(res, 400, "password must be at least 8 characters");
    co_return;
  }
  if (next.size() > kMaxPasswordBytes) {
    writeErr(res, 400, "password must be at most 72 bytes");
    co_return;
  }

  auto stored = co_await ctx_.Pool->queryRow("SELECT password_hash FROM users WHERE id = $1", user.ID);
  if (!stored) {
    writeDatabaseError(res);
    co_return;
  }
  const bool matches = co_await checkPassword(std::string(stored->text(0)), std::move(current));
  if (!matches) {
    writeErr(res, 403, "wrong password");
    co_return;
  }
  auto hash = co_await hashPassword(next);
  if (!hash) {
    writeErr(res, 500, "could not hash password");
    co_return;
  }

  // The session that asked is the cookie that signed the request in (the first).
  const auto cookies = http::cookieValues(req, kSessionCookie);
  const std::string keep = cookies.empty() ? std::string() : cookies.front();
  auto tx = co_await foundation::beginOrAnswer(*ctx_.Pool, res);
  if (!tx) co_return;
  // Changed only if the hash is still the one verified: of two changes at
  // once, the second is told its current password is wrong.
  auto changed = co_await tx->exec("UPDATE users SET password_hash = $1 WHERE id = $2 AND password_hash = $3", *hash,
                                   user.ID, stored->text(0));
  if (!changed) {
    writeDatabaseError(res);
    co_return;
  }
  if (*changed == 0) {
    writeErr(res, 403, "wrong password");
    co_return;
  }
  auto ended = co_await tx->exec("DELETE FROM sessions WHERE user_id = $1 AND token <> $2", user.ID, keep);
  if (!ended) {
    writeDatabaseError(res);
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    writeDatabaseError(res);
    co_return;
  }
  writeOK(res);
}

}  // namespace accounts
