#include "hosting/site_access.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

#include "accounts/auth.h"
#include "accounts/client_address.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/crypto/random_token.h"
#include "platform/crypto/sha256.h"
#include "platform/http/cookies.h"

namespace hosting {

namespace {

// As logins: this many wrong passwords from one client address for one
// artifact within the window lock that address out of it until the window
// passes. Each attempt is counted before its password is checked, as
// accounts/login_throttle.h tells: its row is committed first, and the
// limit is judged on the rows of the others, so attempts in flight at once
// count too and no more than the limit are ever checked in a window. A wrong
// password leaves the row as the failure; a refusal and a success take it
// back.
constexpr std::int64_t kMaxFailures = 10;

// $1 artifact, $2 address. Old rows go with each new attempt.
constexpr std::string_view kAttemptSQL =
    "WITH pruned AS (DELETE FROM artifact_password_failures WHERE failed_at <= now() - interval '15 minutes') "
    "INSERT INTO artifact_password_failures(artifact_id, client_addr) VALUES ($1, $2) RETURNING ctid::text";
// $3 the attempt's row, $4 the offset from the newest failure at which the
// limit is reached. The wait (NULL when admitted) is until that failure
// leaves the window; a refused attempt is taken back.
constexpr std::string_view kJudgeSQL =
    "WITH verdict AS ("
    "  SELECT ceil(extract(epoch FROM failed_at + interval '15 minutes' - now()))::bigint AS wait"
    "  FROM artifact_password_failures WHERE artifact_id = $1 AND client_addr = $2"
    "  AND failed_at > now() - interval '15 minutes' AND ctid <> $3::tid ORDER BY failed_at DESC OFFSET $4 LIMIT 1"
    "), taken_back AS ("
    "  DELETE FROM artifact_password_failures WHERE ctid = $3::tid AND artifact_id = $1 AND client_addr = $2"
    "  AND EXISTS (SELECT 1 FROM verdict)"
    ") SELECT (SELECT wait FROM verdict)";
constexpr std::string_view kTakeBackSQL =
    "DELETE FROM artifact_password_failures WHERE ctid = $3::tid AND artifact_id = $1 AND client_addr = $2";

struct PasswordAttempt {
  std::string row;                         // its ctid, while it is counted
  std::optional<std::int64_t> retryAfter;  // set when refused
};

// Counts an attempt and judges it.
http::asio::awaitable<std::expected<PasswordAttempt, pg::Error>> countPasswordAttempt(pg::Pool& db,
                                                                                      std::string_view artifactID,
                                                                                      std::string_view address) {
  auto counted = co_await db.queryRow(kAttemptSQL, artifactID, address);
  if (!counted) co_return std::unexpected(counted.error());
  PasswordAttempt a{std::string(counted->text(0)), std::nullopt};
  auto verdict = co_await db.queryRow(kJudgeSQL, artifactID, address, a.row, kMaxFailures - 1);
  if (!verdict) co_return std::unexpected(verdict.error());
  // At most the window, also for a failure committed after this statement's now().
  if (!verdict->isNull(0)) a.retryAfter = std::clamp<std::int64_t>(verdict->int64(0), 1, 15 * 60);
  co_return a;
}

std::optional<std::string> decodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Six bits enter per character and a byte leaves once eight are waiting: "YTpi" emits 'a', ':'
    // and 'b' at its second, third and fourth characters. Older bits shifted out of acc have
    // already been emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Whole input leaves 0, 2 or 4 bits over; 6 remain only when the length is one more than a
  // multiple of four.
  if (bits >= 6) return std::nullopt;  // one character too many
  return out;
}

// The password of an "Authorization: Basic" header; the user name is ignored.
std::optional<std::string> basicPassword(const http::Request& req) {
  auto h = req.headers.get("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  if (v.size() < 6 || !http::iequals(v.substr(0, 6), "Basic ")) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  auto decoded = decodeBase64(v);
  if (!decoded) return std::nullopt;
  // Split at the first colon, since the password may contain more: "bob:a:b" gives "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Looks at every byte instead of stopping at the first difference, so the time taken does not tell
// how much of a guessed cookie matches.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void challenge(http::Response& res) {
  res.headers.set("WWW-Authenticate", "Basic realm=\"artifact\", charset=\"UTF-8\"");
  foundation::writePlainError(res, 401, "401 password required");
}

}  // namespace

http::asio::awaitable<std::expected<std::string, std::string>> loadSiteCookieKey(pg::Pool& db) {
  // Instances that start together each offer a key; the first one stays.
  auto offered = co_await db.exec("INSERT INTO site_cookie_key(id, secret) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
                                  crypto::randomToken());
  if (!offered) co_return std::unexpected(offered.error().message);
  auto row = co_await db.queryRow("SELECT secret FROM site_cookie_key WHERE id = 1");
  if (!row) co_return std::unexpected(row.error().message);
  co_return std::string(row->text(0));
}

std::string siteAuthToken(std::string_view key, std::string_view artifactID, std::int64_t passwordVersion) {
  const std::string data = std::string(artifactID) + "\n" + std::to_string(passwordVersion);
  crypto::Sha256Digest mac{};
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), mac.size(),
                &len) == nullptr ||
      len != mac.size())
    return {};  // no token: no cookie is ever accepted
  return crypto::toHex(mac);
}

http::asio::awaitable<bool> admitVisitor(foundation::Context& s, http::Request& req, http::Response& res,
                                         const HostRow& row) {
  const std::string expected = siteAuthToken(s.SiteCookieKey, row.ID, row.Settings.PasswordVersion);
  if (auto cookie = http::cookieValue(req, kSiteAuthCookie); cookie && !expected.empty() && sameText(*cookie, expected))
    co_return true;

  auto password = basicPassword(req);
  if (!password) {
    challenge(res);
    co_return false;
  }
  const std::string address = accounts::clientAddress(req, s.Config.TrustedProxies);
  auto attempt = co_await countPasswordAttempt(*s.Pool, row.ID, address);
  if (!attempt) {
    // Without the count no password is tried: the throttle must hold.
    if (!foundation::answerUndecidedPlain(res)) foundation::writePlainError(res, 503, "503 service unavailable");
    co_return false;
  }
  if (attempt->retryAfter) {
    res.headers.set("Retry-After", std::to_string(*attempt->retryAfter));
    foundation::writePlainError(res, 429, "429 too many password attempts, try again later");
    co_return false;
  }
  if (!co_await accounts::checkPassword(*row.Settings.PasswordHash, std::move(*password))) {
    challenge(res);
    co_return false;
  }
  // A failure here leaves the row to age out, one failure too many for the window.
  (void)co_await s.Pool->exec(kTakeBackSQL, row.ID, address, attempt->row);
  http::SetCookie c;
  c.name = std::string(kSiteAuthCookie);
  c.value = expected;
  c.secure = s.Config.PublicScheme == "https";
  res.headers.add("Set-Cookie", http::formatSetCookie(c));
  co_return true;
}

}  // namespace hosting
