// The page handlers: who may see a page and the data it is rendered with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/user.h"
#include "foundation/http_util.h"
#include "foundation/server.h"
#include "foundation/util.h"
#include "pages/pages.h"
#include "store/artifacts.h"

namespace foundation {

namespace {

using pages::Data;

Data artifactData(const store::ArtifactJSON& a) {
  Data d;
  d.set("ID", a.ID)
      .set("Name", a.Name)
      .set("URL", a.URL)
      .set("CreatedAt", a.CreatedAt)
      .set("UpdatedAt", a.UpdatedAt)
      .set("SizeBytes", a.SizeBytes)
      .set("FileCount", a.FileCount);
  return d;
}

}  // namespace

// Asks currentUser itself, where the pages for signed-in users read the user from the request's
// context. A visitor already signed in goes to "/" instead of seeing the form.
awaitable<void> Server::pageLogin(Request& req, Response& res) {
  // g++ 12 mishandles a co_await inside a condition: the result is held first.
  const auto signedIn = co_await currentUser(req, res);
  if (signedIn) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  pages::renderPage(res, "login.html", Data{});
}

awaitable<void> Server::pageSignup(Request& req, Response& res) {
  const auto signedIn = co_await currentUser(req, res);
  if (signedIn) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  std::string code = req.queryParam("code").value_or("");
  // Both stay false for a missing code, an unknown one and a failed query alike, so the page still
  // renders and shows the code as not valid.
  bool valid = false, isAdmin = false;
  if (!code.empty()) {
    auto row = co_await db->queryRow("SELECT (used_by IS NOT NULL), is_admin FROM signup_tokens WHERE token = $1", code);
    if (row) {
      // The first column is true once someone has used the code, hence the negation.
      valid = !row->boolean(0);
      isAdmin = row->boolean(1);
    }
  }
  Data d;
  // Rendering turns a false flag into a section of its own: Valid shows "Valid" or "NotValid", and
  // IsAdmin likewise.
  d.set("Code", std::move(code)).set("Valid", valid).set("IsAdmin", isAdmin);
  pages::renderPage(res, "signup.html", d);
}

awaitable<void> Server::pageDashboard(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  // Usage and artifacts are both read before anything is rendered, so a failed query gives a 500
  // and not a half-filled dashboard.
  auto used = co_await store::quotaUsage(*db, user->ID);
  if (!used) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  auto artifacts = co_await store::ownerArtifacts(*this, user->ID);
  if (!artifacts) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  pages::List list;
  list.reserve(artifacts->size());
  // Each item repeats the template's "Artifacts" section once; an empty list shows "NoArtifacts"
  // instead.
  for (const auto& a : *artifacts) list.push_back(artifactData(a));
  // QuotaPct is a whole number rounded down: 1 byte used of 3 gives 33. It passes 100 when usage
  // exceeds the quota, and a quota of zero or less gives 0, which avoids dividing by zero.
  const std::int64_t quota = cfg.UserQuotaBytes;
  Data d;
  // The user is wrapped in a list of one because Data nests only through lists; the "User" section
  // then appears once with the fields of userData.
  d.set("User", pages::List{pages::userData(*user)})
      .set("Artifacts", std::move(list))
      .set("Used", humanBytes(*used))
      .set("Quota", humanBytes(quota))
      .set("QuotaPct", quota > 0 ? *used * 100 / quota : std::int64_t{0})
      .set("AppURL", cfg.AppURL())
      .set("MaxFileBytes", cfg.MaxFileBytes);
  pages::renderPage(res, "dashboard.html", d);
}

awaitable<void> Server::pageArtifact(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  // Looked up with the signed-in user's ID as well as the id from the path. Whatever makes the
  // lookup fail, the answer is the same 404, so the page does not reveal the reason.
  auto a = co_await store::artifactForOwner(*this, req.param("id"), user->ID);
  if (!a) {
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  Data d;
  d.set("User", pages::List{pages::userData(*user)})
      .set("URL", cfg.ArtifactURL(a->ID))
      .set("ID", a->ID)
      .set("Name", a->Name)
      .set("AppURL", cfg.AppURL())
      .set("MaxFileBytes", cfg.MaxFileBytes);
  pages::renderPage(res, "artifact.html", d);
}

awaitable<void> Server::pageAdmin(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  Data d;
  d.set("User", pages::List{pages::userData(*user)});
  pages::renderPage(res, "admin.html", d);
  co_return;
}

awaitable<void> Server::pageTokens(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  // No tokens are read here; the template gets just the user and the app's address.
  Data d;
  d.set("User", pages::List{pages::userData(*user)}).set("AppURL", cfg.AppURL());
  pages::renderPage(res, "tokens.html", d);
}

}  // namespace foundation
