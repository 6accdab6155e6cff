// The page handlers: who may see a page and the data it is rendered with.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "accounts/user.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "pages/aliases_section.h"
#include "pages/handlers.h"
#include "pages/login_next.h"
#include "pages/domains_section.h"
#include "pages/traffic_chart.h"
#include "pages/pages.h"
#include "platform/text/human_bytes.h"
#include "store/artifacts.h"
#include "store/user_quota.h"

namespace pages {

using text::humanBytes;
using foundation::writePlainError;
using foundation::writeRedirect;

namespace {

// One artifact as a record for the template. Expiry is not part of `a`, so the caller passes it
// in; the dashboard adds "Private" to the result itself.
Data artifactData(const store::ArtifactJSON& a, bool expired) {
  Data d;
  d.set("Expired", expired);
  d.set("ID", a.ID)
      .set("Name", a.Name)
      .set("URL", a.URL)
      .set("CreatedAt", a.CreatedAt)
      .set("UpdatedAt", a.UpdatedAt)
      .set("SizeBytes", a.SizeBytes)
      .set("FileCount", a.FileCount);
  return d;
}

// The ids of the owner's artifacts whose expiry has passed: their hosts answer 410.
awaitable<std::expected<std::set<std::string>, pg::Error>> expiredArtifacts(pg::Pool& db, std::int64_t ownerID) {
  // The inner join leaves out artifacts without a settings row, and a null expires_at makes the
  // comparison null, so neither kind counts as expired.
  auto rows = co_await db.query(
      "SELECT a.id::text FROM artifacts a JOIN artifact_settings s ON s.artifact_id = a.id "
      "WHERE a.owner_id = $1 AND s.expires_at <= now()",
      ownerID);
  if (!rows) co_return std::unexpected(rows.error());
  std::set<std::string> ids;
  while (rows->next()) ids.emplace(rows->text(0));
  co_return ids;
}

// The ids of the owner's artifacts that not everyone may view.
awaitable<std::expected<std::set<std::string>, pg::Error>> privateArtifacts(pg::Pool& db, std::int64_t ownerID) {
  // An artifact without a settings row is left out by the join and so shows as not private on the
  // dashboard.
  auto rows = co_await db.query(
      "SELECT a.id::text FROM artifacts a JOIN artifact_settings s ON s.artifact_id = a.id "
      "WHERE a.owner_id = $1 AND s.access <> 'public'",
      ownerID);
  if (!rows) co_return std::unexpected(rows.error());
  std::set<std::string> ids;
  while (rows->next()) ids.emplace(rows->text(0));
  co_return ids;
}

}  // namespace

awaitable<void> Pages::pageLogin(Request& req, Response& res) {
  // g++ 12 mishandles a co_await inside a condition: the result is held first.
  const auto signedIn = co_await accounts_.currentUser(req, res);
  // Resolved once for both ways out: the redirect of a visitor already signed in and the "Next"
  // value of the form. The raw parameter must reach neither, or the redirect could lead to another
  // host.
  const std::string next = loginTarget(req.queryParam("next"), ctx_.Config.AppURL());
  if (signedIn) {
    writeRedirect(res, 303, next);
    co_return;
  }
  Data d;
  d.set("Next", next);
  renderPage(res, "login.html", d);
}

awaitable<void> Pages::pageSignup(Request& req, Response& res) {
  const auto signedIn = co_await accounts_.currentUser(req, res);
  if (signedIn) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  // A missing code and an empty one are treated alike: no query is made and the page renders with
  // "Valid" false.
  std::string code = req.queryParam("code").value_or("");
  bool valid = false, isAdmin = false;
  if (!code.empty()) {
    // The first column is true when the code can no longer be used. Without COALESCE a null
    // expires_at could turn the whole OR null instead of false. Only the condition from
    // closedSignupLink is joined into the text; the visitor's code is bound as $1.
    const std::string sql = "SELECT (used_by IS NOT NULL OR COALESCE(expires_at <= now(), false) OR " +
                            std::string(accounts::closedSignupLink(ctx_.Config.FirstAdminOnly)) +
                            "), is_admin FROM signup_tokens t WHERE token = $1";
    auto row = co_await ctx_.Pool->queryRow(sql, code);
    // Without a row both flags stay false, so the page renders as it does for a code that is no
    // longer valid.
    if (row) {
      valid = !row->boolean(0);
      isAdmin = row->boolean(1);
    }
  }
  Data d;
  d.set("Code", std::move(code)).set("Valid", valid).set("IsAdmin", isAdmin);
  renderPage(res, "signup.html", d);
}

// The reads run one after another, and the first that fails writes its error answer and returns,
// so the page is rendered only with complete data.
awaitable<void> Pages::pageDashboard(Request&, Response& res, const User& user) {
  auto used = co_await store::quotaUsage(*ctx_.Pool, user.ID);
  if (!used) {
    foundation::writeDatabaseErrorPage(res);
    co_return;
  }
  auto artifacts = co_await store::ownerArtifacts(ctx_, user.ID);
  if (!artifacts) {
    foundation::writeDatabaseErrorPage(res);
    co_return;
  }
  auto expired = co_await expiredArtifacts(*ctx_.Pool, user.ID);
  if (!expired) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  auto restricted = co_await privateArtifacts(*ctx_.Pool, user.ID);
  if (!restricted) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  List list;
  list.reserve(artifacts->size());
  // Both sets hold ids as the database's text form, and a.ID has to be in that same form to match.
  // set() returns a reference, so push_back copies the record.
  for (const auto& a : *artifacts)
    list.push_back(artifactData(a, expired->contains(a.ID)).set("Private", restricted->contains(a.ID)));
  auto limit = co_await store::userQuotaBytes(ctx_, *ctx_.Pool, user.ID);
  if (!limit) {
    foundation::writeDatabaseErrorPage(res);
    co_return;
  }
  const std::int64_t quota = *limit;
  Data d;
  // The percentage is cut down to a whole number and can pass 100: 999 of 1000 bytes gives 99, and
  // 3000 of 2000 gives 150. A quota of zero or less gives 0 instead of dividing by it.
  d.set("User", List{userData(user)})
      .set("Artifacts", std::move(list))
      .set("Used", humanBytes(*used))
      .set("Quota", humanBytes(quota))
      .set("QuotaPct", quota > 0 ? *used * 100 / quota : std::int64_t{0})
      .set("AppURL", ctx_.Config.AppURL())
      .set("MaxFileBytes", ctx_.Config.MaxFileBytes);
  renderPage(res, "dashboard.html", d);
}

awaitable<void> Pages::pageArtifact(Request& req, Response& res, const User& user) {
  // The lookup takes the signed-in user's id along with the id from the path; when it yields
  // nothing, the answer is the same 404 whatever the reason.
  auto a = co_await store::artifactForOwner(ctx_, req.param("id"), user.ID);
  if (!a) {
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  auto expired = co_await expiredArtifacts(*ctx_.Pool, user.ID);
  if (!expired) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  Data d;
  d.set("Expired", expired->contains(a->ID));
  d.set("User", List{userData(user)})
      .set("URL", ctx_.Config.ArtifactURL(a->ID))
      .set("ID", a->ID)
      .set("Name", a->Name)
      .set("AppURL", ctx_.Config.AppURL())
      .set("MaxFileBytes", ctx_.Config.MaxFileBytes);
  // Fills `d` in place. An error here ends the request, and the half-built data is dropped with
  // it.
  if (auto aliases = co_await addAliasesSection(ctx_, a->ID, d); !aliases) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  addDomainsSection(d, ctx_.Config);
  // Unlike the aliases, unreadable traffic does not fail the page: the value is then an empty
  // string.
  d.set("TrafficChart", co_await trafficChart(ctx_, a->ID));
  renderPage(res, "artifact.html", d);
}

awaitable<void> Pages::pageAdmin(Request&, Response& res, const User& user) {
  Data d;
  d.set("User", List{userData(user)});
  renderPage(res, "admin.html", d);
  // Nothing is awaited here, so this co_return is what makes the function a coroutine; without it
  // no awaitable would be returned.
  co_return;
}

awaitable<void> Pages::pageTokens(Request&, Response& res, const User& user) {
  Data d;
  d.set("User", List{userData(user)}).set("AppURL", ctx_.Config.AppURL());
  renderPage(res, "tokens.html", d);
  co_return;
}

}  // namespace pages
