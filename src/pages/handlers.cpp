// The five page handlers: who may see a page and the data it is rendered with.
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

namespace foundation {

namespace {

using pages::Data;

// Store reads the pages need, written with the same statements as the
// artifact API.
awaitable<std::expected<std::int64_t, pg::Error>> storedBytes(pg::Querier& q, std::int64_t ownerID) {
  auto row = co_await q.queryRow(
      "SELECT COALESCE(SUM(f.size), 0) FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = $1",
      ownerID);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

awaitable<std::expected<pages::List, pg::Error>> artifactList(pg::Querier& q, const Config& cfg,
                                                              std::int64_t ownerID) {
  auto rows = co_await q.query(
      "SELECT a.id::text, a.name, a.created_at, a.updated_at, COALESCE(SUM(f.size), 0), COUNT(f.path) "
      "FROM artifacts a LEFT JOIN files f ON f.artifact_id = a.id WHERE a.owner_id = $1 "
      "GROUP BY a.id ORDER BY a.updated_at DESC",
      ownerID);
  if (!rows) co_return std::unexpected(rows.error());
  pages::List list;
  while (rows->next()) {
    Data a;
    std::string id(rows->text(0));
    a.set("URL", cfg.ArtifactURL(id))
        .set("ID", std::move(id))
        .set("Name", std::string(rows->text(1)))
        .set("CreatedAt", rows->time(2))
        .set("UpdatedAt", rows->time(3))
        .set("SizeBytes", rows->int64(4))
        .set("FileCount", rows->int64(5));
    list.push_back(std::move(a));
  }
  co_return list;
}

struct ArtifactRow {
  std::string ID;
  std::int64_t OwnerID = 0;
  std::string Name;
};

// The artifact when it belongs to the owner; a missing one, another user's
// and a malformed id all fail alike.
awaitable<std::optional<ArtifactRow>> ownedArtifact(pg::Querier& q, std::string_view id, std::int64_t ownerID) {
  auto row = co_await q.queryRow("SELECT id::text, owner_id, name, created_at, updated_at FROM artifacts WHERE id = $1",
                                 id);
  if (!row || row->int64(1) != ownerID) co_return std::nullopt;
  co_return ArtifactRow{std::string(row->text(0)), row->int64(1), std::string(row->text(2))};
}

}  // namespace

awaitable<void> Server::pageLogin(Request& req, Response& res) {
  // g++ 12 mishandles a co_await inside a condition: the result is held first.
  const auto signedIn = co_await currentUser(req);
  if (signedIn) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  pages::renderPage(res, "login.html", Data{});
}

awaitable<void> Server::pageSignup(Request& req, Response& res) {
  const auto signedIn = co_await currentUser(req);
  if (signedIn) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  std::string code = req.queryParam("code").value_or("");
  bool valid = false, isAdmin = false;
  if (!code.empty()) {
    auto row = co_await db->queryRow("SELECT (used_by IS NOT NULL), is_admin FROM signup_tokens WHERE token = $1", code);
    if (row) {
      valid = !row->boolean(0);
      isAdmin = row->boolean(1);
    }
  }
  Data d;
  d.set("Code", std::move(code)).set("Valid", valid).set("IsAdmin", isAdmin);
  pages::renderPage(res, "signup.html", d);
}

awaitable<void> Server::pageDashboard(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  auto used = co_await storedBytes(*db, user->ID);
  if (!used) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  auto artifacts = co_await artifactList(*db, cfg, user->ID);
  if (!artifacts) {
    writePlainError(res, 500, "database error");
    co_return;
  }
  const std::int64_t quota = cfg.UserQuotaBytes;
  Data d;
  d.set("User", pages::List{pages::userData(*user)})
      .set("Artifacts", std::move(*artifacts))
      .set("Used", humanBytes(*used))
      .set("Quota", humanBytes(quota))
      .set("QuotaPct", quota > 0 ? *used * 100 / quota : std::int64_t{0});
  pages::renderPage(res, "dashboard.html", d);
}

awaitable<void> Server::pageArtifact(Request& req, Response& res) {
  const accounts::User* user = accounts::userFromCtx(req);
  if (!user) {
    writeRedirect(res, 303, "/login");
    co_return;
  }
  auto a = co_await ownedArtifact(*db, req.param("id"), user->ID);
  if (!a) {
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  Data d;
  d.set("User", pages::List{pages::userData(*user)})
      .set("URL", cfg.ArtifactURL(a->ID))
      .set("ID", a->ID)
      .set("Name", a->Name);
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

}  // namespace foundation
