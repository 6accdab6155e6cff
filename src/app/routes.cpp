// The top-level request handler: the host dispatcher in front of the route
// table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/cross_origin.h"
#include "foundation/http_util.h"
#include "foundation/server.h"
#include "hosting/row_cache.h"
#include "hosting/serve.h"
#include "platform/http/router.h"

namespace foundation {

namespace {

using Member = awaitable<void> (Server::*)(Request&, Response&);

http::Handler bind(Server* s, Member m) {
  return [s, m](Request& req, Response& res) { return (s->*m)(req, res); };
}

// Sent with every answer of the application host (pages, API, errors,
// redirects): no other site, an artifact host included, may frame its pages
// under the visitor's session or learn its URLs from the Referer; and since
// pages and API answers are per session, none is cached. Set before routing,
// so that every answer has them unless its handler is taken out below.
constexpr std::pair<std::string_view, std::string_view> kAppHostHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"Referrer-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

// For the handlers whose answers are the same for everyone (the static
// files, the health check): they go out with their own headers only.
http::Handler withoutAppHostHeaders(http::Handler h) {
  return [h = std::move(h)](Request& req, Response& res) {
    for (const auto& [name, value] : kAppHostHeaders) res.headers.erase(name);
    return h(req, res);
  };
}

using HandlerPtr = std::shared_ptr<const http::Handler>;

awaitable<void> runChangingArtifact(HandlerPtr h, Request& req, Response& res) {
  co_await (*h)(req, res);
  // Committed or refused, the change is over: this instance's kept host row
  // goes before the answer does, without waiting for the notification.
  if (auto id = hosting::canonicalArtifactId(req.param("id"))) hosting::hostRowCache().drop(*id);
}

// For the routes that change the row of artifact {id} or its settings.
http::Handler changesArtifact(http::Handler h) {
  HandlerPtr inner = std::make_shared<const http::Handler>(std::move(h));
  return [inner](Request& req, Response& res) { return runChangingArtifact(inner, req, res); };
}

// What the dispatcher needs besides the Server, built once.
struct AppHost {
  http::Router router;
  std::string origin;  // AppURL: the origin of the service's own pages
};

awaitable<void> dispatch(Server* s, std::shared_ptr<const AppHost> app, Request& req, Response& res) {
  auto host = hosting::hostRole(hosting::hostNoPort(req.host()), s->cfg.BaseDomain, s->cfg.ArtifactBase());
  if (host.role == hosting::HostRole::Artifact) {
    co_await s->serveArtifact(req, res, std::move(host.label));
    co_return;
  }
  if (host.role == hosting::HostRole::Nothing) {
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  for (const auto& [name, value] : kAppHostHeaders) res.headers.set(name, value);
  if (!accounts::crossOriginAllowed(req, app->origin)) {
    accounts::refuseCrossOrigin(req, res);
    co_return;
  }
  co_await app->router.serve(req, res);
}

}  // namespace

// The route table in its order of registration; the catch-all answers every
// other method and path with 404.
http::Handler Server::routes() {
  auto app = std::make_shared<AppHost>();
  app->origin = cfg.AppURL();
  http::Router* r = &app->router;
  r->handle("GET /healthz", withoutAppHostHeaders(bind(this, &Server::healthz)));
  r->handle("GET /readyz", withoutAppHostHeaders(bind(this, &Server::readyz)));
  r->handle("GET /{$}", requireAuth(bind(this, &Server::pageDashboard)));
  r->handle("GET /login", bind(this, &Server::pageLogin));
  r->handle("GET /signup", bind(this, &Server::pageSignup));
  r->handle("GET /artifacts/{id}", requireAuth(bind(this, &Server::pageArtifact)));
  r->handle("GET /admin", requireAdminPage(bind(this, &Server::pageAdmin)));
  r->handle("GET /tokens", requireAuth(bind(this, &Server::pageTokens)));
  r->handle("GET /static/", withoutAppHostHeaders(bind(this, &Server::serveStatic)));
  r->handle("POST /api/login", bind(this, &Server::apiLogin));
  r->handle("POST /api/logout", bind(this, &Server::apiLogout));
  r->handle("GET /api/me", requireAuth(bind(this, &Server::apiMe)));
  r->handle("POST /api/signup", bind(this, &Server::apiSignup));
  r->handle("GET /api/admin/users", requireAdmin(bind(this, &Server::apiAdminUsers)));
  r->handle("GET /api/admin/signup-links", requireAdmin(bind(this, &Server::apiAdminListLinks)));
  r->handle("POST /api/admin/signup-links", requireAdmin(bind(this, &Server::apiAdminCreateLink)));
  r->handle("DELETE /api/admin/signup-links/{token}", requireAdmin(bind(this, &Server::apiAdminRevokeLink)));
  r->handle("POST /api/admin/check", requireAdmin(bind(this, &Server::apiAdminCheck)));
  r->handle("POST /api/tokens", requireSession(bind(this, &Server::apiCreateToken)));
  r->handle("GET /api/tokens", requireSession(bind(this, &Server::apiListTokens)));
  r->handle("DELETE /api/tokens/{id}", requireSession(bind(this, &Server::apiDeleteToken)));
  r->handle("GET /api/quota", requireAuth(bind(this, &Server::apiQuota)));
  r->handle("GET /api/artifacts", requireAuth(bind(this, &Server::apiListArtifacts)));
  r->handle("POST /api/artifacts", requireAuth(limitUploads(bind(this, &Server::apiCreateArtifact))));
  r->handle("GET /api/artifacts/{id}", requireAuth(bind(this, &Server::apiGetArtifact)));
  r->handle("PATCH /api/artifacts/{id}", changesArtifact(requireAuth(bind(this, &Server::apiRenameArtifact))));
  r->handle("DELETE /api/artifacts/{id}", changesArtifact(requireAuth(bind(this, &Server::apiDeleteArtifact))));
  r->handle("POST /api/artifacts/{id}/files",
            changesArtifact(requireAuth(limitUploads(bind(this, &Server::apiAddFiles)))));
  r->handle("DELETE /api/artifacts/{id}/files", changesArtifact(requireAuth(bind(this, &Server::apiDeleteFile))));
  r->handle("GET /api/artifacts/{id}/manifest", requireAuth(bind(this, &Server::apiManifest)));
  r->handle("POST /api/artifacts/{id}/deploy",
            changesArtifact(requireAuth(limitUploads(bind(this, &Server::apiDeploy)))));
  r->handle("POST /api/deploy", requireAuth(limitUploads(bind(this, &Server::apiDeployNew))));
  r->handle("GET /api/artifacts/{id}/versions", requireAuth(bind(this, &Server::apiListVersions)));
  r->handle("POST /api/artifacts/{id}/versions/{n}/restore",
            changesArtifact(requireAuth(bind(this, &Server::apiRestoreVersion))));
  r->handle("GET /api/artifacts/{id}/settings", requireAuth(bind(this, &Server::apiGetSettings)));
  r->handle("PUT /api/artifacts/{id}/settings", changesArtifact(requireAuth(bind(this, &Server::apiPutSettings))));
  r->handle("/", bind(this, &Server::notFound));

  std::shared_ptr<const AppHost> host = app;
  return [this, host](Request& req, Response& res) { return dispatch(this, host, req, res); };
}

}  // namespace foundation
