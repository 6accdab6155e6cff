// The token secret, the Bearer header, and the lookup of a token's user.
#include "accounts/tokens.h"

#include "accounts/api.h"
#include "accounts/user.h"
#include "platform/crypto/random_token.h"
#include "platform/crypto/sha256.h"

namespace accounts {

namespace {

constexpr std::string_view kBearer = "Bearer";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string newTokenSecret() { return std::string(kTokenSecretPrefix) + crypto::randomToken(); }

bool isTokenSecret(std::string_view s) {
  if (s.size() != kTokenSecretPrefix.size() + 64 || !s.starts_with(kTokenSecretPrefix)) return false;
  for (char c : s.substr(kTokenSecretPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> bearerCredential(const http::Request& req) {
  std::optional<std::string_view> found;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!http::iequals(name, "Authorization")) continue;
    const std::string_view v = trimBlanks(value);
    // Other schemes (Basic from a front server, say) are not ours to judge.
    if (v.size() < kBearer.size() || !http::iequals(v.substr(0, kBearer.size()), kBearer)) continue;
    if (v.size() > kBearer.size() && !isBlank(v[kBearer.size()])) continue;
    if (found) return std::string_view{};
    found = trimBlanks(v.substr(kBearer.size()));
  }
  return found;
}

namespace {

// One statement: the token's user, and last_used_at when the stored one is
// more than a minute old. The row is locked with SKIP LOCKED, so a lookup
// never waits for another one that is writing the same token (that one
// records the use); the last_used_at test sits on the locked row so that it
// is judged again on the newest version.
constexpr std::string_view kTokenQuery =
    "WITH t AS ("
    "SELECT id, user_id FROM api_tokens WHERE secret_hash = $1 AND (expires_at IS NULL OR expires_at > now())"
    "), stale AS ("
    "SELECT a.id FROM api_tokens a WHERE a.id = (SELECT id FROM t) "
    "AND (a.last_used_at IS NULL OR a.last_used_at < now() - interval '1 minute') FOR NO KEY UPDATE SKIP LOCKED"
    "), touched AS ("
    "UPDATE api_tokens a SET last_used_at = now() FROM stale WHERE a.id = stale.id"
    ") "
    "SELECT u.id, u.username, u.is_admin FROM t JOIN users u ON u.id = t.user_id AND NOT u.disabled";

}  // namespace

awaitable<std::expected<std::optional<User>, pg::Error>> Api::tokenUser(std::string_view secret) {
  if (!isTokenSecret(secret)) co_return std::nullopt;
  // The table holds the digest of the whole secret text, never the secret.
  auto hash = crypto::sha256Hex(secret);
  if (!hash) co_return std::nullopt;
  // As for sessions, a failed query means no user, told apart so that it
  // can be answered as a fault. Batched with the other lookups of this event loop: when another statement of the batch fails,
  // the batch's transaction takes this write of last_used_at with it, and
  // the next use writes it. Being a write, it stays on the primary when
  // sessions are read from a replica; a revoked token is refused at once.
  auto row = co_await ctx_.Pool->queryRowPipelined(kTokenQuery, *hash);
  if (!row && row.error().noRows) co_return std::nullopt;
  if (!row) co_return std::unexpected(row.error());
  User u;
  u.ID = row->int64(0);
  u.Username = std::string(row->text(1));
  u.IsAdmin = row->boolean(2);
  co_return u;
}

}  // namespace accounts
