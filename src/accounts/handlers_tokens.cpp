// The token API of the signed-in user: create, list, revoke. A secret is
// shown once, in the creation answer; the table keeps its SHA-256 alone.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/api.h"
#include "accounts/tokens.h"
#include "accounts/user.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/crypto/sha256.h"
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

constexpr std::string_view kDefaultTokenName = "token";
constexpr std::size_t kMaxTokenNameBytes = 64;
constexpr std::int64_t kMaxExpiryDays = 3650;

// The token's JSON form from a row of id, name, created_at, expires_at, last_used_at.
template <class RowLike>
void writeToken(JsonWriter& w, const RowLike& row) {
  w.beginObject();
  w.key("id").integer(row.int64(0));
  w.key("name").string(row.text(1));
  w.key("created_at").time(row.time(2));
  w.key("expires_at").optTime(row.optTime(3));
  w.key("last_used_at").optTime(row.optTime(4));
  w.endObject();
}

// A decimal id as the path wrote it; anything else names no token.
std::optional<std::int64_t> parseTokenID(std::string_view s) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc{} || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

awaitable<void> Api::apiCreateToken(Request& req, Response& res, const User& user) {
  // Absent or null: the default name, and no expiry.
  std::string name(kDefaultTokenName);
  std::optional<std::int64_t> days;
  const JsonField fields[] = {{"name", &name}, {"expires_in_days", &days}};
  if (!co_await decodeJSON(req, res, fields)) co_return;
  const std::string_view trimmed = text::utf8::trimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxTokenNameBytes) {
    writeErr(res, 400, "name must be 1-64 characters");
    co_return;
  }
  if (days && (*days < 1 || *days > kMaxExpiryDays)) {
    writeErr(res, 400, "expires_in_days must be from 1 to 3650, or null for no expiry");
    co_return;
  }

  const std::string secret = newTokenSecret();
  auto hash = crypto::sha256Hex(secret);
  if (!hash) {
    writeErr(res, 500, "could not create token");
    co_return;
  }
  auto row = co_await ctx_.Pool->queryRow(
      "INSERT INTO api_tokens(user_id, name, secret_hash, expires_at) "
      "VALUES ($1, $2, $3, now() + $4::integer * interval '1 day') "
      "RETURNING id, name, created_at, expires_at, last_used_at",
      user.ID, trimmed, *hash, days);
  if (!row) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("token");
  writeToken(w, *row);
  w.key("secret").string(secret);
  w.endObject();
  writeJSON(res, 201, w);
}

awaitable<void> Api::apiListTokens(Request& req, Response& res, const User& user) {
  auto rows = co_await ctx_.Pool->query(
      "SELECT id, name, created_at, expires_at, last_used_at FROM api_tokens WHERE user_id = $1 "
      "ORDER BY created_at DESC, id DESC",
      user.ID);
  if (!rows) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("tokens").beginArray();
  while (rows->next()) writeToken(w, *rows);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiDeleteToken(Request& req, Response& res, const User& user) {
  const auto id = parseTokenID(req.param("id"));
  if (!id) {
    writeErr(res, 404, "token not found");
    co_return;
  }
  // Another user's token is as absent as a missing one.
  auto deleted = co_await ctx_.Pool->exec("DELETE FROM api_tokens WHERE id = $1 AND user_id = $2", *id, user.ID);
  if (!deleted) {
    writeDatabaseError(res);
    co_return;
  }
  if (*deleted == 0) {
    writeErr(res, 404, "token not found");
    co_return;
  }
  writeOK(res);
}

}  // namespace accounts
