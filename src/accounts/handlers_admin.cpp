// The administrators' API: the user list and the signup links.
#include <array>
#include <optional>
#include <string>

#include "accounts/api.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/crypto/random_token.h"
#include "platform/text/utf8.h"

namespace accounts {

using foundation::decodeJSON;
using foundation::JsonField;
using text::JsonWriter;
using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeJSON;
using foundation::writeOK;

namespace {

// Also keeps the day count well inside the integer type that the INSERT casts it to.
constexpr std::int64_t kMaxLinkExpiryDays = 3650;

// The token goes into the query string unescaped, so it must hold only characters that can stand
// there as they are.
std::string signupURL(const foundation::Config& cfg, std::string_view token) {
  return cfg.AppURL() + "/signup?code=" + std::string(token);
}

}  // namespace

awaitable<void> Api::apiAdminUsers(Request&, Response& res, const User&) {
  // The left joins keep users without artifacts or files; their SUM is NULL, which COALESCE turns
  // into 0. A file belongs to one artifact and an artifact to one owner, so no size is counted
  // twice.
  auto rows = co_await ctx_.Pool->query(
      "SELECT u.id, u.username, u.is_admin, u.created_at, COALESCE(SUM(f.size), 0) FROM users u "
      "LEFT JOIN artifacts a ON a.owner_id = u.id LEFT JOIN files f ON f.artifact_id = a.id "
      "GROUP BY u.id ORDER BY u.created_at");
  if (!rows) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("users").beginArray();
  // Columns are read by position, so the indexes below must follow the order of the SELECT list.
  while (rows->next()) {
    w.beginObject();
    w.key("id").integer(rows->int64(0));
    w.key("username").string(rows->text(1));
    w.key("is_admin").boolean(rows->boolean(2));
    w.key("created_at").time(rows->time(3));
    w.key("used_bytes").integer(rows->int64(4));
    w.endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

// The used flag tests used_by, the column signup also checks when it claims a link, so a link
// listed as used is one signup refuses. An unused link may still have expired, which this list
// does not show.
awaitable<void> Api::apiAdminListLinks(Request&, Response& res, const User&) {
  auto rows = co_await ctx_.Pool->query(
      "SELECT token, is_admin, created_at, used_at, (used_by IS NOT NULL) AS used FROM signup_tokens "
      "ORDER BY created_at DESC");
  if (!rows) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("links").beginArray();
  while (rows->next()) {
    w.beginObject();
    w.key("token").string(rows->text(0));
    w.key("is_admin").boolean(rows->boolean(1));
    w.key("created_at").time(rows->time(2));
    w.key("used_at").optTime(rows->optTime(3));
    w.key("used").boolean(rows->boolean(4));
    w.key("url").string(signupURL(ctx_.Config, rows->text(0)));
    w.endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiAdminCreateLink(Request& req, Response& res, const User&) {
  // A request without a body, or without this key, makes a link for an ordinary account.
  bool isAdmin = false;
  std::optional<std::int64_t> days;  // absent or null: the link never expires
  // Only a declared, non-zero length means there is a body to read; a
  // chunked request makes an ordinary link.
  if (req.contentLength && *req.contentLength > 0) {
    const std::array<JsonField, 2> fields{JsonField{"is_admin", &isAdmin}, JsonField{"expires_in_days", &days}};
    // On failure decodeJSON has been given the response to fill, so the handler just returns.
    const bool decoded = co_await decodeJSON(req, res, fields);
    if (!decoded) co_return;
  }
  // Checked before the INSERT, so that zero or negative days cannot create a link that is already
  // expired.
  if (days && (*days < 1 || *days > kMaxLinkExpiryDays)) {
    writeErr(res, 400, "expires_in_days must be from 1 to 3650, or null for no expiry");
    co_return;
  }
  const std::string token = crypto::randomToken();
  // With days empty, $3 is NULL and so is the whole sum: expires_at stays NULL, which signup reads
  // as no expiry. With 7 it is seven days after the database's own clock, the same clock signup
  // compares it with.
  auto inserted = co_await ctx_.Pool->exec(
      "INSERT INTO signup_tokens(token, is_admin, expires_at) VALUES ($1, $2, now() + $3::integer * interval '1 day')",
      token, isAdmin, days);
  if (!inserted) {
    writeDatabaseError(res);
    co_return;
  }
  // Members in key order, as a map is written.
  JsonWriter w;
  w.beginObject();
  w.key("is_admin").boolean(isAdmin);
  w.key("token").string(token);
  w.key("url").string(signupURL(ctx_.Config, token));
  w.endObject();
  writeJSON(res, 201, w);
}

awaitable<void> Api::apiAdminRevokeLink(Request& req, Response& res, const User&) {
  const std::string token(req.param("token"));
  // No token holds a NUL or bytes that are not UTF-8 (nor could the database compare them).
  if (token.find('\0') != std::string::npos || !text::utf8::valid(token)) {
    writeErr(res, 404, "signup link not found");
    co_return;
  }
  // There is no test of used_by, so the row of a used link is deleted as well and leaves the list.
  auto deleted = co_await ctx_.Pool->exec("DELETE FROM signup_tokens WHERE token = $1", token);
  if (!deleted) {
    writeDatabaseError(res);
    co_return;
  }
  // No row matched: the token was never issued or is already revoked, so a repeated revocation
  // gets a 404.
  if (*deleted == 0) {
    writeErr(res, 404, "signup link not found");
    co_return;
  }
  writeOK(res);
}

}  // namespace accounts
