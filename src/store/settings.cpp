// GET and PUT /api/artifacts/{id}/settings.
#include "store/settings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "accounts/auth.h"
#include "accounts/user.h"
#include "foundation/http_util.h"
#include "store/api.h"
#include "store/artifacts.h"
#include "store/store_error.h"

namespace store {

namespace {

// The most bytes a settings body may have, 64 KiB. readObject sets it before its first read, so
// that a larger body is refused while it comes in and not after it was gathered whole.
constexpr std::uint64_t kMaxSettingsBody = 65536;

// loadSettings reads these columns by position, 0 to 6, so a column added or moved here must move
// there too.
constexpr std::string_view kSettingsSQL =
    "SELECT site, spa, listing, password_hash, password_version, expires_at, access FROM artifact_settings "
    "WHERE artifact_id = $1";

// Writes the whole row, also the columns the request did not name. The values passed must
// therefore come from a row read under the artifact's lock, or a change saved in between would be
// overwritten.
constexpr std::string_view kSaveSQL =
    "INSERT INTO artifact_settings(artifact_id, site, spa, listing, password_hash, password_version, expires_at, "
    "access) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (artifact_id) DO UPDATE SET site = EXCLUDED.site, "
    "spa = EXCLUDED.spa, listing = EXCLUDED.listing, password_hash = EXCLUDED.password_hash, "
    "password_version = EXCLUDED.password_version, expires_at = EXCLUDED.expires_at, access = EXCLUDED.access";

// The readers' names, in name order.
constexpr std::string_view kReadersSQL =
    "SELECT u.username FROM artifact_readers r JOIN users u ON u.id = r.user_id WHERE r.artifact_id = $1 "
    "ORDER BY u.username";
// The readers become exactly the users named in $2; the names that name no
// user come back.
constexpr std::string_view kUnknownReadersSQL =
    "SELECT n FROM unnest($1::text[]) WITH ORDINALITY AS t(n, i) WHERE NOT EXISTS "
    "(SELECT 1 FROM users u WHERE u.username = t.n) ORDER BY i";
// Both parts see the table as it was before the statement, and the DELETE runs although nothing
// reads `gone`. With readers a and b and the list b, c: a is deleted, b stays through ON CONFLICT,
// c is added. An empty list deletes every reader. A name without a user is passed over silently,
// which is why kUnknownReadersSQL runs first.
constexpr std::string_view kSetReadersSQL =
    "WITH gone AS (DELETE FROM artifact_readers r WHERE r.artifact_id = $1 AND r.user_id NOT IN "
    "(SELECT id FROM users WHERE username = ANY($2::text[]))) "
    "INSERT INTO artifact_readers(artifact_id, user_id) SELECT $1, id FROM users WHERE username = ANY($2::text[]) "
    "ON CONFLICT DO NOTHING";

// Counted after duplicate names were dropped. The answer's text spells the number out, so the two
// change together.
constexpr std::size_t kMaxReaders = 100;

// The keys a PUT may hold. The last branch of apiPutSettings takes whatever is left as expires_at,
// so a key added here needs a branch of its own before it.
constexpr std::array<std::string_view, 7> kKeys = {"site",       "spa",    "listing", "password",
                                                   "expires_at", "access", "readers"};

// Takes a Querier so that the GET can read from the pool and the PUT inside its transaction. No
// row is no error: the struct's defaults come back.
awaitable<std::expected<ArtifactSettings, pg::Error>> loadSettings(pg::Querier& q, std::string_view id) {
  auto rows = co_await q.query(kSettingsSQL, id);
  if (!rows) co_return std::unexpected(rows.error());
  ArtifactSettings s;
  if (rows->next()) {
    s.Site = rows->boolean(0);
    s.Spa = rows->boolean(1);
    s.Listing = rows->boolean(2);
    if (!rows->isNull(3)) s.PasswordHash = std::string(rows->text(3));
    s.PasswordVersion = rows->int64(4);
    s.ExpiresAt = rows->optTime(5);
    s.Access = std::string(rows->text(6));
  }
  co_return s;
}

// An artifact without readers gives an empty list, not an error.
awaitable<std::expected<std::vector<std::string>, pg::Error>> loadReaders(pg::Querier& q, std::string_view id) {
  auto rows = co_await q.query(kReadersSQL, id);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::string> names;
  while (rows->next()) names.emplace_back(rows->text(0));
  co_return names;
}

// The answer of both GET and PUT. The password's hash stays in the server: only whether there is
// one goes out.
std::string settingsReply(const ArtifactSettings& s, const std::vector<std::string>& readers) {
  text::JsonWriter w;
  w.beginObject().key("settings").beginObject();
  w.key("site").boolean(s.Site);
  w.key("spa").boolean(s.Spa);
  w.key("listing").boolean(s.Listing);
  w.key("has_password").boolean(s.PasswordHash.has_value());
  w.key("expires_at").optTime(s.ExpiresAt);
  w.key("access").string(s.Access);
  w.key("readers").beginArray();
  for (const auto& r : readers) w.string(r);
  w.endArray();
  w.endObject().endObject();
  return w.take();
}

// The body as one JSON object; the error is the answer's text.
awaitable<std::expected<boost::json::object, std::string>> readObject(http::Request& req) {
  // Stays empty when the request has no body; the parser then refuses it as incomplete JSON.
  std::string body;
  if (req.body != nullptr) {
    req.body->setLimit(kMaxSettingsBody);
    std::vector<char> buf(16384);
    for (;;) {
      auto got = co_await req.body->read(buf.data(), buf.size());
      if (!got) {
        if (got.error().kind == http::BodyErrorKind::TooLarge)
          co_return std::unexpected(std::string("invalid JSON body: http: request body too large"));
        co_return std::unexpected(std::string("invalid JSON body: unexpected EOF"));
      }
      // A read of zero bytes is the end of the body.
      if (*got == 0) break;
      body.append(buf.data(), *got);
    }
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) co_return std::unexpected("invalid JSON body: " + ec.message());
  if (!value.is_object()) co_return std::unexpected(std::string("invalid JSON body: settings must be an object"));
  co_return std::move(value.get_object());
}

// Exactly n decimal digits from `at`, or -1 when the text ends before them or holds anything else,
// a sign or a space included. In "2027-01-31", digits(s, 5, 2) reads '0' and '1' and gives 0 * 10
// + 1 = 1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// Reads the first 19 characters at fixed positions, then an optional fraction, then the zone,
// which must end the text. The least length of 20 is those 19 and a "Z", and lets the separators
// be indexed without further checks. "2027-01-31T12:00:00.5+01:00" gives 11:00:00.5 UTC.
std::optional<pg::TimePoint> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  // A failed digits() is -1 and falls to the lower bounds here, so it needs no test of its own. A
  // leap second (":60") is refused.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Refuses days the month does not have: 2027-02-29 fails, 2028-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The first digit after the dot counts 100000000 ns, each next one a tenth of that: ".25" is
    // 200000000 + 50000000. After nine digits the scale is 0, so further digits are read but cut
    // off, not rounded, and n stays below one second.
    std::int64_t scale = 100000000, n = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) n += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot must be followed by at least one digit.
    if (i == start) return std::nullopt;
    frac = std::chrono::nanoseconds(n);
  }
  // The zone is required; a time that ends after its fraction has none.
  if (i >= s.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return std::nullopt;
  } else if (s[i] == '+' || s[i] == '-') {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    // The length is tested before s[i + 3] is read, so a cut-off zone such as "+01" ends here
    // without indexing past the text.
    if (i + 6 != s.size() || s[i + 3] != ':' || oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    // The offset is subtracted below, since local time is UTC plus offset. "12:00:00-05:30" has 5
    // * 60 + 30 = 330 minutes, made -330, and so becomes 17:30 UTC.
    if (s[i] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): times
  // beyond that stand for its first or last whole second.
  const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                        std::chrono::minutes(mi) + std::chrono::seconds(sec) - offset;
  // Rounded inwards to whole seconds, so that both bounds themselves fit the clock. The comparison
  // is made in seconds, before the conversion to nanoseconds that a year such as 9999 would
  // overflow.
  constexpr auto kFirst = std::chrono::ceil<std::chrono::seconds>(pg::TimePoint::min());
  constexpr auto kLast = std::chrono::floor<std::chrono::seconds>(pg::TimePoint::max());
  if (secs.time_since_epoch() < kFirst.time_since_epoch()) return kFirst;
  if (secs.time_since_epoch() > kLast.time_since_epoch()) return kLast;
  return pg::TimePoint(std::chrono::duration_cast<pg::TimePoint::duration>(secs.time_since_epoch()) +
                       std::chrono::duration_cast<pg::TimePoint::duration>(frac));
}

using foundation::writeErr;
using foundation::writeJSON;

// Reads straight from the pool and takes no lock. When ownedArtifact gives nothing, the answer is
// left to it, as in the other handlers here.
awaitable<void> Api::apiGetSettings(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto s = co_await loadSettings(*ctx_.Pool, a->ID);
  if (!s) {
    writeStoreError(res, StoreError::database(s.error()));
    co_return;
  }
  auto readers = co_await loadReaders(*ctx_.Pool, a->ID);
  if (!readers) {
    writeStoreError(res, StoreError::database(readers.error()));
    co_return;
  }
  writeJSON(res, 200, settingsReply(*s, *readers));
}

// A partial update: settings whose keys are absent keep their values. The body is checked and the
// password hashed first; then, under the artifact's lock, the current row is loaded, changed and
// written back whole. A return before the commit saves nothing.
awaitable<void> Api::apiPutSettings(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto body = co_await readObject(req);
  if (!body) {
    writeErr(res, 400, body.error());
    co_return;
  }

  // Every key is checked before anything changes.
  std::string unknown;
  // A pass of its own, so that the answer names all unknown keys at once.
  for (const auto& member : *body) {
    const std::string_view key(member.key().data(), member.key().size());
    bool known = false;
    for (auto k : kKeys) known = known || k == key;
    if (!known) unknown += (unknown.empty() ? "" : ", ") + std::string(key);
  }
  if (!unknown.empty()) {
    writeErr(res, 400, "unknown settings: " + unknown);
    co_return;
  }
  // An empty optional means that the key was absent. For password and expires_at null is a value
  // too, one that clears the setting, so the two flags tell "clear it" from "leave it".
  std::optional<bool> site, spa, listing;
  bool setPassword = false, setExpiry = false;
  std::optional<std::string> password;
  std::optional<pg::TimePoint> expiresAt;
  std::optional<std::string> access;
  std::optional<std::vector<std::string>> readers;
  for (const auto& member : *body) {
    const std::string_view key(member.key().data(), member.key().size());
    const auto& v = member.value();
    if (key == "site" || key == "spa" || key == "listing") {
      if (!v.is_bool()) {
        writeErr(res, 400, std::string(key) + " must be true or false");
        co_return;
      }
      (key == "site" ? site : key == "spa" ? spa : listing) = v.get_bool();
    } else if (key == "access") {
      const bool known = v.is_string() && (v.get_string() == kAccessPublic || v.get_string() == kAccessSignedIn ||
                                           v.get_string() == kAccessReaders);
      if (!known) {
        writeErr(res, 400, "access must be \"public\", \"signed-in\" or \"readers\"");
        co_return;
      }
      access = std::string(v.get_string());
    } else if (key == "readers") {
      // An empty array leaves an engaged, empty list, which removes all readers; without the key
      // the optional stays empty and the readers are not touched.
      readers.emplace();
      const bool list = v.is_array() && std::all_of(v.get_array().begin(), v.get_array().end(),
                                                    [](const boost::json::value& e) { return e.is_string(); });
      if (!list) {
        writeErr(res, 400, "readers must be a list of user names");
        co_return;
      }
      // Duplicates are dropped before the limit is tested, so the same name given twice counts
      // once. The order of the request is kept for the check of unknown names.
      for (const auto& e : v.get_array()) {
        std::string name(e.get_string());
        if (std::find(readers->begin(), readers->end(), name) == readers->end()) readers->push_back(std::move(name));
      }
      if (readers->size() > kMaxReaders) {
        writeErr(res, 400, "readers must name at most 100 users");
        co_return;
      }
    } else if (key == "password") {
      setPassword = true;
      password.reset();
      if (v.is_null()) continue;
      // bcrypt uses no more than 72 bytes and its common implementations stop at a NUL, so either
      // would leave a part of the password without effect.
      const bool fits = v.is_string() && !v.get_string().empty() && v.get_string().size() <= accounts::kMaxPasswordBytes &&
                        std::string_view(v.get_string()).find('\0') == std::string_view::npos;
      if (!fits) {
        writeErr(res, 400, "password must be null or 1-72 bytes");
        co_return;
      }
      password = std::string(v.get_string());
    } else {
      setExpiry = true;
      expiresAt.reset();
      if (v.is_null()) continue;
      // A value that is no string leaves expiresAt empty, just like text that does not parse, so
      // one test answers both.
      if (v.is_string()) expiresAt = parseRFC3339(std::string_view(v.get_string()));
      if (!expiresAt) {
        writeErr(res, 400, "expires_at must be null or an RFC 3339 time");
        co_return;
      }
    }
  }

  // bcrypt before the transaction: no row lock is held during the hash.
  std::optional<std::string> hash;
  if (password) {
    auto hashed = co_await accounts::hashPassword(*password);
    if (!hashed) {
      writeErr(res, 500, "could not hash password");
      co_return;
    }
    hash = std::move(*hashed);
  }

  auto tx = co_await ctx_.Pool->begin();
  if (!tx) {
    writeStoreError(res, StoreError::database(tx.error()));
    co_return;
  }
  // The artifact's row lock makes concurrent changes take turns, also before
  // its settings row exists.
  if (auto locked = co_await tx->queryRow("SELECT 1 FROM artifacts WHERE id = $1 FOR NO KEY UPDATE", a->ID); !locked) {
    writeStoreError(res, locked.error().noRows ? StoreError::notFound() : StoreError::database(locked.error()));
    co_return;
  }
  // Loaded after the lock was taken: the change is merged into what the previous PUT committed,
  // and no other PUT can write between this read and the save.
  auto current = co_await loadSettings(*tx, a->ID);
  if (!current) {
    writeStoreError(res, StoreError::database(current.error()));
    co_return;
  }
  ArtifactSettings s = std::move(*current);
  if (site) s.Site = *site;
  if (spa) s.Spa = *spa;
  if (listing) s.Listing = *listing;
  if (setPassword) {
    // The hash is empty when the password was null, which removes it. The version rises for a
    // removal too, and for the same password set again.
    s.PasswordHash = std::move(hash);
    ++s.PasswordVersion;
  }
  if (setExpiry) s.ExpiresAt = expiresAt;
  if (access) s.Access = *access;
  if (readers) {
    // Runs before the first write. Only the first unknown name, in the order of the request, is
    // reported.
    auto unknownUsers = co_await tx->query(kUnknownReadersSQL, *readers);
    if (!unknownUsers) {
      writeStoreError(res, StoreError::database(unknownUsers.error()));
      co_return;
    }
    if (unknownUsers->next()) {
      writeErr(res, 400, "unknown user: " + std::string(unknownUsers->text(0)));
      co_return;
    }
  }
  auto saved = co_await tx->exec(kSaveSQL, a->ID, s.Site, s.Spa, s.Listing, s.PasswordHash, s.PasswordVersion,
                                 s.ExpiresAt, s.Access);
  if (!saved) {
    writeStoreError(res, StoreError::database(saved.error()));
    co_return;
  }
  // Readers are changed only when the body named them. A change of access alone keeps the list,
  // also when it becomes "public".
  if (readers) {
    if (auto set = co_await tx->exec(kSetReadersSQL, a->ID, *readers); !set) {
      writeStoreError(res, StoreError::database(set.error()));
      co_return;
    }
  }
  // Read on the transaction, so it sees the list just written, in name order, and also gives the
  // readers when the body did not name them.
  auto savedReaders = co_await loadReaders(*tx, a->ID);
  if (!savedReaders) {
    writeStoreError(res, StoreError::database(savedReaders.error()));
    co_return;
  }
  if (auto committed = co_await tx->commit(); !committed) {
    writeStoreError(res, StoreError::database(committed.error()));
    co_return;
  }
  writeJSON(res, 200, settingsReply(s, *savedReaders));
}

}  // namespace store
