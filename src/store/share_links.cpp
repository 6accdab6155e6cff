// POST, GET /api/artifacts/{id}/share-links and DELETE .../{link}: links
// that let anyone view a non-public artifact until they expire or are
// revoked (the artifact's hosts take them, hosting/private_access.h). The
// secret is shown once, in the creating answer; only its SHA-256 is kept.
#include <charconv>
#include <string>

#include "accounts/user.h"
#include "foundation/http_util.h"
#include "platform/crypto/random_token.h"
#include "platform/crypto/sha256.h"
#include "store/api.h"
#include "store/artifacts.h"
#include "store/store_error.h"

namespace store {

namespace {

using foundation::JsonField;
using foundation::writeErr;
using foundation::writeJSON;

// The bounds are spelled out in the answer's text too, so both change together.
constexpr std::int64_t kMaxDays = 365;
// Tested with >= before the insert: at 99 links one more is made, at 100 it is refused.
constexpr std::int64_t kMaxLinks = 100;

// Expired links go when a new one is made, so that they count no more.
constexpr std::string_view kPruneSQL = "DELETE FROM share_links WHERE artifact_id = $1 AND expires_at <= now()";
constexpr std::string_view kCountSQL = "SELECT count(*) FROM share_links WHERE artifact_id = $1";
// now() is the transaction's start, the same instant kPruneSQL compares with. RETURNING gives the
// columns in the order writeLink reads them.
constexpr std::string_view kCreateSQL =
    "INSERT INTO share_links(artifact_id, secret_hash, expires_at) VALUES ($1, $2, now() + $3::integer * interval '1 day') "
    "RETURNING id, created_at, expires_at";

// A template because it takes the single row of a creation as well as the row set of a listing.
// Both must have id, created_at and expires_at as columns 0 to 2. The url is null in a listing,
// since the secret in it cannot be had back from its hash.
template <class RowLike>
void writeLink(text::JsonWriter& w, const RowLike& row, const std::string* url) {
  w.beginObject();
  w.key("id").integer(row.int64(0));
  if (url) w.key("url").string(*url);
  w.key("created_at").time(row.time(1));
  w.key("expires_at").time(row.time(2));
  w.endObject();
}

// The whole text must be one positive number. "12a" stops before its end, an empty or overflowing
// text sets ec, and "0" and "-3" fail the last test.
std::optional<std::int64_t> parseLinkID(std::string_view s) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc{} || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

// The secret is made and hashed before the transaction, so the lock covers only pruning, counting
// and inserting. A return before the commit leaves no link behind.
awaitable<void> Api::apiCreateShareLink(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  std::optional<std::int64_t> days;
  const JsonField fields[] = {{"expires_in_days", &days}};
  if (!co_await foundation::decodeJSON(req, res, fields)) co_return;
  // A body without the field is refused like a number out of range; there is no default lifetime.
  if (!days || *days < 1 || *days > kMaxDays) {
    writeErr(res, 400, "expires_in_days must be from 1 to 365");
    co_return;
  }
  const std::string secret = crypto::randomToken();
  auto hash = crypto::sha256Hex(secret);
  if (!hash) {
    writeErr(res, 500, "could not create share link");
    co_return;
  }
  auto tx = co_await ctx_.Pool->begin();
  if (!tx) {
    writeStoreError(res, StoreError::database(tx.error()));
    co_return;
  }
  // The artifact's row lock makes concurrent creations count in turn.
  if (auto locked = co_await tx->queryRow("SELECT 1 FROM artifacts WHERE id = $1 FOR NO KEY UPDATE", a->ID); !locked) {
    writeStoreError(res, locked.error().noRows ? StoreError::notFound() : StoreError::database(locked.error()));
    co_return;
  }
  // Comes before the count and in the same transaction: with 100 links of which 3 have expired,
  // the count is 97 and a new one fits. When the limit still refuses, nothing is committed, the
  // pruning included.
  if (auto pruned = co_await tx->exec(kPruneSQL, a->ID); !pruned) {
    writeStoreError(res, StoreError::database(pruned.error()));
    co_return;
  }
  auto count = co_await tx->queryRow(kCountSQL, a->ID);
  if (!count) {
    writeStoreError(res, StoreError::database(count.error()));
    co_return;
  }
  if (count->int64(0) >= kMaxLinks) {
    writeErr(res, 400, "an artifact has at most 100 share links");
    co_return;
  }
  auto row = co_await tx->queryRow(kCreateSQL, a->ID, *hash, *days);
  if (!row) {
    writeStoreError(res, StoreError::database(row.error()));
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    writeStoreError(res, StoreError::database(committed.error()));
    co_return;
  }
  // Built only after the commit, so that no URL goes out for a link that was not stored.
  const std::string url = ctx_.Config.ArtifactURL(a->ID) + "/.quorvel/share?t=" + secret;
  text::JsonWriter w;
  w.beginObject().key("share_link");
  writeLink(w, *row, &url);
  w.endObject();
  writeJSON(res, 201, w);
}

// Newest first, with the id deciding between equal times. The query does not look at the expiry,
// so expired links are listed until the next creation prunes them.
awaitable<void> Api::apiListShareLinks(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto rows = co_await ctx_.Pool->query(
      "SELECT id, created_at, expires_at FROM share_links WHERE artifact_id = $1 ORDER BY created_at DESC, id DESC",
      a->ID);
  if (!rows) {
    writeStoreError(res, StoreError::database(rows.error()));
    co_return;
  }
  text::JsonWriter w;
  w.beginObject().key("share_links").beginArray();
  while (rows->next()) writeLink(w, *rows, nullptr);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiDeleteShareLink(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  // Text that cannot be an id gets the same 404 as an id that is not there, without asking the
  // database.
  const auto id = parseLinkID(req.param("link"));
  if (!id) {
    writeErr(res, 404, "share link not found");
    co_return;
  }
  // The link's view cookies go with it (their rows cascade, and each
  // instance hears of it).
  auto deleted = co_await ctx_.Pool->exec("DELETE FROM share_links WHERE id = $1 AND artifact_id = $2", *id, a->ID);
  if (!deleted) {
    writeStoreError(res, StoreError::database(deleted.error()));
    co_return;
  }
  // The DELETE also matches the artifact, so the id of another artifact's link deletes nothing and
  // is answered as not found.
  if (*deleted == 0) {
    writeErr(res, 404, "share link not found");
    co_return;
  }
  foundation::writeOK(res);
}

}  // namespace store
