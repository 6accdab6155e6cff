// Login, logout, the current user and signup.
#include <array>
#include <string>

#include "accounts/api.h"
#include "accounts/auth.h"
#include "accounts/client_address.h"
#include "accounts/login_throttle.h"
#include "accounts/session_cookies.h"
#include "accounts/user.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/http/cookies.h"

namespace accounts {

using foundation::decodeJSON;
using foundation::JsonField;
using text::JsonWriter;
using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeJSON;
using foundation::writeOK;

namespace {

// 3 to 32 of [a-zA-Z0-9_.-]: each byte is tested, so the rule holds up to
// the very last byte (a trailing line feed does not pass).
bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Signups under FIRST_ADMIN_ONLY take turns under this transaction-level
// advisory lock ("signup" in ASCII).
constexpr std::int64_t kSignupLockKey = 0x7369676e7570;

void writeUserReply(Response& res, int status, const User& u) {
  JsonWriter w;
  w.beginObject().key("user");
  writePublicUser(w, u);
  w.endObject();
  writeJSON(res, status, w);
}

}  // namespace

awaitable<void> Api::apiLogin(Request& req, Response& res) {
  std::string username, password;
  const std::array<JsonField, 2> fields{JsonField{"username", &username}, JsonField{"password", &password}};
  const bool decoded = co_await decodeJSON(req, res, fields);
  if (!decoded) co_return;

  const std::string address = clientAddress(req, ctx_.Config.TrustedProxies);
  auto check = co_await checkLogin(*ctx_.Pool, username, address);
  if (!check) {
    writeErr(res, 401, "invalid username or password");
    co_return;
  }
  if (check->retryAfter) {
    res.headers.set("Retry-After", std::to_string(*check->retryAfter));
    writeErr(res, 429, "too many login attempts, try again later");
    co_return;
  }
  // A name without an account costs the same verification as a wrong password.
  std::string hash = check->user ? std::move(check->passwordHash) : std::string(kDummyPasswordHash);
  const bool matches = co_await checkPassword(std::move(hash), std::move(password));
  if (!check->user || !matches) {
    // checkLogin counted the attempt: it stays a failure.
    writeErr(res, 401, "invalid username or password");
    co_return;
  }
  const User& u = *check->user;
  co_await forgetLoginFailures(*ctx_.Pool, username, address);
  const bool created = co_await createSession(res, u.ID);
  if (!created) {
    writeErr(res, 500, "could not create session");
    co_return;
  }
  // For the administrators' record of the account; a failure loses only that.
  (void)co_await ctx_.Pool->exec("UPDATE users SET last_login_at = now() WHERE id = $1", u.ID);
  writeUserReply(res, 200, u);
}

awaitable<void> Api::apiLogout(Request& req, Response& res) {
  // The outcomes of the deletes do not matter: logout always succeeds.
  const auto tokens = http::cookieValues(req, kSessionCookie);
  if (tokens.size() > 1) {
    // Cookies planted beside the visitor's own: every session named ends,
    // and every place a session cookie can sit is cleared.
    if (tokens.size() <= kMaxSessionCookies) {
      (void)co_await ctx_.Pool->exec("DELETE FROM sessions WHERE token = ANY($1::text[])", tokens);
    }
    addClearingCookies(res, ctx_.Config.BaseDomain);
  } else {
    if (!tokens.empty() && !tokens[0].empty()) {
      (void)co_await ctx_.Pool->exec("DELETE FROM sessions WHERE token = $1", tokens[0]);
    }
    res.headers.add("Set-Cookie", clearingCookie());
  }
  writeOK(res);
}

awaitable<void> Api::apiMe(Request&, Response& res, const User& user) {
  writeUserReply(res, 200, user);
  co_return;
}

awaitable<void> Api::apiSignup(Request& req, Response& res) {
  std::string code, username, password;
  const std::array<JsonField, 3> fields{JsonField{"code", &code}, JsonField{"username", &username},
                                        JsonField{"password", &password}};
  const bool decoded = co_await decodeJSON(req, res, fields);
  if (!decoded) co_return;

  if (!validUsername(username)) {
    writeErr(res, 400, "username must be 3-32 chars of [a-zA-Z0-9_.-]");
    co_return;
  }
  if (password.size() < kMinPasswordBytes) {
    writeErr(res, 400, "password must be at least 8 characters");
    co_return;
  }

  // Every way out before the commit drops `tx`, which rolls it back.
  auto tx = co_await foundation::beginOrAnswer(*ctx_.Pool, res);
  if (!tx) co_return;
  if (ctx_.Config.FirstAdminOnly) {
    // Signups take turns, so that two links made before the first account
    // cannot both make one: the second sees the first's account.
    auto locked = co_await tx->exec("SELECT pg_advisory_xact_lock($1::bigint)", kSignupLockKey);
    if (!locked) {
      writeDatabaseError(res);
      co_return;
    }
  }
  // The row lock makes concurrent signups with one code wait for each other.
  const std::string claimSQL = "SELECT is_admin, " + std::string(closedSignupLink(ctx_.Config.FirstAdminOnly)) +
                               " FROM signup_tokens t WHERE token = $1 AND used_by IS NULL "
                               "AND (expires_at IS NULL OR expires_at > now()) FOR UPDATE";
  auto claim = co_await tx->queryRow(claimSQL, code);
  // A closed link is answered as a used one.
  if (!claim || claim->boolean(1)) {
    if (claim || claim.error().noRows) {
      writeErr(res, 400, "invalid or already used signup code");
    } else {
      writeDatabaseError(res);
    }
    co_return;
  }
  const bool isAdmin = claim->boolean(0);

  auto hash = co_await hashPassword(password);
  if (!hash) {
    writeErr(res, 500, "could not hash password");
    co_return;
  }

  auto inserted = co_await tx->queryRow(
      "INSERT INTO users(username, password_hash, is_admin) VALUES ($1, $2, $3) RETURNING id", username, *hash,
      isAdmin);
  if (!inserted) {
    writeErr(res, 409, "username already taken");
    co_return;
  }
  User u;
  u.ID = inserted->int64(0);
  u.Username = username;
  u.IsAdmin = isAdmin;

  auto marked = co_await tx->exec("UPDATE signup_tokens SET used_by = $1, used_at = now() WHERE token = $2", u.ID, code);
  if (!marked) {
    writeDatabaseError(res);
    co_return;
  }
  auto committed = co_await tx->commit();
  if (!committed) {
    writeDatabaseError(res);
    co_return;
  }

  const bool created = co_await createSession(res, u.ID);
  if (!created) {
    writeErr(res, 500, "could not create session");
    co_return;
  }
  writeUserReply(res, 201, u);
}

}  // namespace accounts
