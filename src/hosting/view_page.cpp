// GET /view?host=H&to=P on the application: the first half of the sign-in
// round trip onto an artifact's host (the second is the host's
// /.quorvel/view, private_access.cpp). The signed-in user who may view the
// artifact of host H is sent there with a code that is good once, for 60
// seconds, for H alone.
#include <optional>
#include <string>

#include "accounts/api.h"
#include "accounts/auth.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "hosting/domain_names.h"
#include "hosting/host.h"
#include "hosting/private_access.h"
#include "hosting/serve.h"
#include "platform/crypto/random_token.h"
#include "platform/crypto/sha256.h"
#include "platform/http/cookies.h"
#include "platform/http/html.h"
#include "platform/http/percent_encoding.h"
#include "platform/text/utf8.h"

namespace hosting {

namespace {

// The artifact's access, and whether $2 is its owner or one of its readers.
constexpr std::string_view kViewerSQL =
    "SELECT COALESCE(s.access, 'public'), a.owner_id = $2 OR EXISTS(SELECT 1 FROM artifact_readers r "
    "WHERE r.artifact_id = a.id AND r.user_id = $2) "
    "FROM artifacts a LEFT JOIN artifact_settings s ON s.artifact_id = a.id WHERE a.id = $1::uuid";

// Old codes go with each new one.
constexpr std::string_view kCodeSQL =
    "WITH pruned AS (DELETE FROM view_codes WHERE expires_at <= now()) "
    "INSERT INTO view_codes(code_hash, session_token, artifact_id, host, expires_at) "
    "VALUES ($1, $2, $3::uuid, $4, now() + interval '60 seconds')";

// A host as a browser may be sent to: a lower-case name and an optional port.
bool plainHost(std::string_view h) {
  if (h.empty() || h.size() > 300) return false;
  const auto colon = h.find(':');
  for (std::size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    const bool name = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    const bool port = i > colon && c >= '0' && c <= '9';
    if (!(i < colon ? name : i == colon || port)) return false;
  }
  return colon != 0 && colon + 1 != h.size();
}

void writePage(http::Response& res, int status, std::string_view title, std::string_view message) {
  res.status = status;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.segments.clear();
  std::string& b = res.body;
  b = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  http::appendHtmlEscaped(b, title);
  b += " &middot; Quorvel</title><link rel=\"icon\" href=\"data:,\"><link rel=\"stylesheet\" href=\"/static/style.css\">"
       "</head>\n<body><main class=\"auth\"><div class=\"auth-box\"><div class=\"brand\">QUORVEL</div><h1>";
  http::appendHtmlEscaped(b, title);
  b += "</h1><p>";
  http::appendHtmlEscaped(b, message);
  b += "</p><p><a href=\"/\">Your artifacts</a></p></div></main></body></html>\n";
}

void notFoundPage(http::Response& res) {
  writePage(res, 404, "Not found", "There is no such artifact to sign in to.");
}

}  // namespace

http::asio::awaitable<void> Host::appView(http::Request& req, http::Response& res) {
  const std::string host = text::utf8::lower(req.queryParam("host").value_or(""));
  const std::string to = req.queryParam("to").value_or("/");
  const auto& cfg = ctx_.Config;
  std::optional<std::string> id;
  if (plainHost(host)) {
    const std::string name = hostNoPort(host);
    auto match = hostRole(name, cfg.BaseDomain, cfg.ArtifactBase());
    if (match.role == HostRole::Artifact) {
      id = artifactOfLabel(match.label);
    } else if (match.role == HostRole::Application && couldBeCustomDomain(name, cfg.BaseDomain, cfg.ArtifactBase())) {
      // An active custom domain serves its artifact as the artifact's own host does.
      id = co_await activeDomain(name);
    }
  }
  if (!id) {
    notFoundPage(res);
    co_return;
  }
  accounts::Api accounts(ctx_);
  auto session = co_await accounts.currentSession(req, res);
  if (!session.user && session.undecided && foundation::answerUndecidedPlain(res)) co_return;
  const std::int64_t userID = session.user ? session.user->ID : 0;
  auto viewer = co_await ctx_.Pool->queryRow(kViewerSQL, *id, userID);
  if (!viewer) {
    if (viewer.error().noRows || !foundation::answerUndecidedPlain(res)) notFoundPage(res);
    co_return;
  }
  const std::string access(viewer->text(0));
  if (access == store::kAccessPublic) {
    notFoundPage(res);
    co_return;
  }
  if (!session.user) {
    std::string next = "/view?" + req.query;
    std::string location = "/login?next=";
    http::appendPercentEncoded(location, next, "/");
    foundation::writeRedirect(res, 302, location);
    co_return;
  }
  if (access != store::kAccessSignedIn && !viewer->boolean(1)) {
    writePage(res, 403, "No access", "You do not have access to this artifact.");
    co_return;
  }
  // The session that signs this request in is its first cookie's (session_cookies.h).
  const auto tokens = http::cookieValues(req, accounts::kSessionCookie);
  const std::string code = crypto::randomToken();
  auto codeHash = crypto::sha256Hex(code);
  if (tokens.empty() || !codeHash) {
    foundation::writePlainError(res, 500, "could not make a sign-in code");
    co_return;
  }
  auto made = co_await ctx_.Pool->exec(kCodeSQL, *codeHash, tokens[0], *id, host);
  if (!made) {
    if (!foundation::answerUndecidedPlain(res)) foundation::writePlainError(res, 500, "could not make a sign-in code");
    co_return;
  }
  std::string location = cfg.PublicScheme + "://" + host + std::string(kViewCodePath) + "?code=" + code + "&to=";
  http::appendPercentEncoded(location, to, "/");
  foundation::writeRedirect(res, 302, location);
}

}  // namespace hosting
