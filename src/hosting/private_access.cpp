#include "hosting/private_access.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "accounts/api.h"
#include "accounts/tokens.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "hosting/site_access.h"
#include "platform/crypto/random_token.h"
#include "platform/crypto/sha256.h"
#include "platform/http/cookies.h"
#include "platform/http/local_path.h"
#include "platform/http/negotiate.h"
#include "platform/http/percent_encoding.h"
#include "platform/text/utf8.h"

namespace hosting {

namespace {

// The grant of a view cookie's digest, with the end of what it came from.
constexpr std::string_view kGrantSQL =
    "SELECT g.artifact_id::text, g.host, COALESCE(s.user_id, 0), COALESCE(s.expires_at, l.expires_at) "
    "FROM view_grants g LEFT JOIN sessions s ON s.token = g.session_token "
    "LEFT JOIN share_links l ON l.id = g.share_link_id WHERE g.secret_hash = $1";

// A code is taken once, whatever comes of it; a live one made for this
// artifact and host becomes a grant of its session. $1 the code's digest,
// $2 the new cookie's, $3 the artifact, $4 the host.
constexpr std::string_view kTakeCodeSQL =
    "WITH used AS (DELETE FROM view_codes WHERE code_hash = $1 RETURNING session_token, artifact_id, host, expires_at) "
    "INSERT INTO view_grants(secret_hash, artifact_id, host, session_token) "
    "SELECT $2, u.artifact_id, u.host, u.session_token FROM used u "
    "WHERE u.expires_at > now() AND u.host = $4 AND u.artifact_id = $3::uuid RETURNING 1";

// A share link's grant for this host. $1 the new cookie's digest, $2 the
// host, $3 the link secret's digest, $4 the artifact.
constexpr std::string_view kTakeShareSQL =
    "WITH link AS (SELECT id, artifact_id, expires_at FROM share_links "
    "WHERE secret_hash = $3 AND artifact_id = $4::uuid AND expires_at > now()), "
    "made AS (INSERT INTO view_grants(secret_hash, artifact_id, host, share_link_id) "
    "SELECT $1, artifact_id, $2, id FROM link RETURNING 1) "
    "SELECT link.expires_at FROM link, made";

// Cookies beyond this many (planted by sibling hosts) are not looked at.
constexpr std::size_t kMaxViewCookies = 4;

std::string requestHost(const http::Request& req) { return text::utf8::lower(req.host()); }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Where the round trip ends: the path asked for when it stays on this host.
std::string returnTarget(const std::optional<std::string>& to) {
  if (!to || !http::isLocalPath(*to)) return "/";
  std::string out;
  for (char c : *to) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void setViewCookie(foundation::Context& s, http::Response& res, const std::string& secret,
                   std::optional<std::chrono::system_clock::time_point> expires) {
  http::SetCookie c;
  c.name = std::string(kViewCookie);
  c.value = secret;
  c.expires = expires;
  c.secure = s.Config.PublicScheme == "https";
  res.headers.add("Set-Cookie", http::formatSetCookie(c));
}

void answerFault(http::Response& res) {
  if (!foundation::answerUndecidedPlain(res)) foundation::writePlainError(res, 503, "503 service unavailable");
}

// /.quorvel/view?code=C&to=P: the code becomes this host's view cookie.
http::asio::awaitable<void> takeCode(foundation::Context& s, http::Request& req, http::Response& res,
                                     const HostRow& row) {
  const auto code = req.queryParam("code");
  auto codeHash = crypto::sha256Hex(code.value_or(""));
  const std::string secret = crypto::randomToken();
  auto secretHash = crypto::sha256Hex(secret);
  if (!code || code->empty() || !codeHash || !secretHash) {
    foundation::writePlainError(res, 403, "403 this sign-in link has expired; open the page again");
    co_return;
  }
  auto taken = co_await s.Pool->queryRow(kTakeCodeSQL, *codeHash, *secretHash, row.ID, requestHost(req));
  if (!taken) {
    if (!taken.error().noRows) {
      answerFault(res);
      co_return;
    }
    foundation::writePlainError(res, 403, "403 this sign-in link has expired; open the page again");
    co_return;
  }
  setViewCookie(s, res, secret, std::nullopt);
  foundation::writeRedirect(res, 302, returnTarget(req.queryParam("to")));
}

// /.quorvel/share?t=S: a live share link of this artifact becomes this
// host's view cookie, until the link's end.
http::asio::awaitable<void> takeShareLink(foundation::Context& s, http::Request& req, http::Response& res,
                                          const HostRow& row) {
  const auto t = req.queryParam("t");
  auto linkHash = crypto::sha256Hex(t.value_or(""));
  const std::string secret = crypto::randomToken();
  auto secretHash = crypto::sha256Hex(secret);
  if (!t || t->empty() || !linkHash || !secretHash) {
    foundation::writePlainError(res, 403, "403 this share link has expired or was revoked");
    co_return;
  }
  auto taken = co_await s.Pool->queryRow(kTakeShareSQL, *secretHash, requestHost(req), *linkHash, row.ID);
  if (!taken) {
    if (!taken.error().noRows) {
      answerFault(res);
      co_return;
    }
    foundation::writePlainError(res, 403, "403 this share link has expired or was revoked");
    co_return;
  }
  setViewCookie(s, res, secret, taken->optTime(0));
  foundation::writeRedirect(res, 302, "/");
}

// The grant a view cookie names, from the cache or the database; nothing
// when it names none, or when the database could not be asked (`undecided`).
http::asio::awaitable<std::shared_ptr<const ViewGrant>> grantOf(foundation::Context& s, ViewGrantCache& grants,
                                                                const HostRow& row, const std::string& cookie,
                                                                bool& undecided) {
  auto hash = crypto::sha256Hex(cookie);
  if (!hash) co_return nullptr;
  auto found = grants.find(row.ID, *hash);
  if (found.grant) co_return found.grant;
  auto got = co_await s.Pool->queryRowPipelined(kGrantSQL, *hash);
  if (!got) {
    undecided = undecided || !got.error().noRows;
    co_return nullptr;
  }
  if (got->isNull(3)) co_return nullptr;
  ViewGrant g;
  g.ArtifactID = std::string(got->text(0));
  g.Host = std::string(got->text(1));
  g.UserID = got->int64(2);
  g.ExpiresAt = *got->optTime(3);
  auto kept = std::make_shared<const ViewGrant>(g);
  // Only a grant of this artifact is kept under it: its drops are this artifact's.
  if (g.ArtifactID == row.ID) grants.put(row.ID, *hash, std::move(g), found.ticket);
  co_return kept;
}

bool grantAdmits(const ViewGrant& g, const HostRow& row, std::string_view host) {
  if (g.ArtifactID != row.ID || !sameText(g.Host, host)) return false;
  if (g.ExpiresAt <= std::chrono::system_clock::now()) return false;
  return g.UserID == 0 || mayView(row, g.UserID);
}

void refuse(foundation::Context& s, http::Request& req, http::Response& res, const HostRow& row) {
  if ((req.method == "GET" || req.isHead()) && http::acceptsHtml(req.headers)) {
    std::string target = req.path;
    if (!req.query.empty()) target += "?" + req.query;
    std::string location = s.Config.AppURL() + "/view?host=";
    http::appendPercentEncoded(location, requestHost(req), "");
    location += "&to=";
    http::appendPercentEncoded(location, target, "/");
    foundation::writeRedirect(res, 302, location);
    return;
  }
  if (row.Settings.PasswordHash) res.headers.set("WWW-Authenticate", "Basic realm=\"artifact\", charset=\"UTF-8\"");
  foundation::writePlainError(res, 401, "401 sign-in required");
}

}  // namespace

bool mayView(const HostRow& row, std::int64_t userID) {
  if (userID == 0) return false;
  if (row.Settings.Access == store::kAccessSignedIn) return true;
  if (userID == row.OwnerID) return true;
  return row.Settings.Access == store::kAccessReaders &&
         std::find(row.Readers.begin(), row.Readers.end(), userID) != row.Readers.end();
}

http::asio::awaitable<Admission> decideAccess(foundation::Context& s, ViewGrantCache& grants, http::Request& req,
                                              http::Response& res, const HostRow& row) {
  if (row.Settings.Access == store::kAccessPublic) co_return Admission::Public;

  const std::string path = req.decodedPath();
  if (path == kViewCodePath) {
    co_await takeCode(s, req, res, row);
    co_return Admission::Answered;
  }
  if (path == kShareLinkPath) {
    co_await takeShareLink(s, req, res, row);
    co_return Admission::Answered;
  }

  const std::string host = requestHost(req);
  const auto cookies = http::cookieValues(req, kViewCookie);
  bool undecided = false;
  for (std::size_t i = 0; i < cookies.size() && i < kMaxViewCookies; ++i) {
    if (cookies[i].empty()) continue;
    auto grant = co_await grantOf(s, grants, row, cookies[i], undecided);
    if (grant && grantAdmits(*grant, row, host)) co_return Admission::Admitted;
  }
  // With FAULT_STATUS=http a cookie that could not be looked up is not taken
  // for a refusal: the visitor is told to try again.
  if (undecided && foundation::answerUndecidedPlain(res)) co_return Admission::Answered;

  if (const auto bearer = accounts::bearerCredential(req)) {
    accounts::Api accounts(s);
    auto user = co_await accounts.tokenUser(*bearer);
    if (!user) {
      answerFault(res);
      co_return Admission::Answered;
    }
    if (!*user) {
      foundation::writePlainError(res, 401, "401 sign-in required");
      co_return Admission::Answered;
    }
    if (!mayView(row, (*user)->ID)) {
      foundation::writePlainError(res, 403, "403 you do not have access to this artifact");
      co_return Admission::Answered;
    }
    co_return Admission::Admitted;
  }

  if (row.Settings.PasswordHash &&
      (req.headers.get("Authorization") || http::cookieValue(req, kSiteAuthCookie)))
    co_return Admission::Password;

  refuse(s, req, res, row);
  co_return Admission::Answered;
}

}  // namespace hosting
