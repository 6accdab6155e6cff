// The top-level request handler: the host dispatcher in front of the route
// table.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/cross_origin.h"
#include "foundation/http_util.h"
#include "foundation/server.h"
#include "platform/http/router.h"

namespace foundation {

namespace {

// The request's host without port, lower-cased.
std::string hostNoPort(std::string_view host) {
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The label of an artifact host: exactly one non-empty label in front of
// "." + base, other than "www".
std::optional<std::string> artifactSubdomain(std::string_view host, std::string_view base) {
  if (host.size() <= base.size() + 1 || !host.ends_with(base)) return std::nullopt;
  std::string_view label = host.substr(0, host.size() - base.size());
  if (label.back() != '.') return std::nullopt;
  label.remove_suffix(1);
  if (label.empty() || label.find('.') != std::string_view::npos || label == "www") return std::nullopt;
  return std::string(label);
}

using Member = awaitable<void> (Server::*)(Request&, Response&);

http::Handler bind(Server* s, Member m) {
  return [s, m](Request& req, Response& res) { return (s->*m)(req, res); };
}

// What the dispatcher needs besides the Server, built once.
struct AppHost {
  http::Router router;
  std::string origin;  // AppURL: the origin of the service's own pages
};

awaitable<void> dispatch(Server* s, std::shared_ptr<const AppHost> app, Request& req, Response& res) {
  if (auto id = artifactSubdomain(hostNoPort(req.host()), s->cfg.BaseDomain)) {
    // Until the hosting subsystem is linked in, artifact hosts know no files:
    // co_await s->serveArtifact(req, res, std::move(*id));
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  if (!accounts::crossOriginAllowed(req, app->origin)) {
    accounts::refuseCrossOrigin(req, res);
    co_return;
  }
  co_await app->router.serve(req, res);
}

}  // namespace

// The route table in its order of registration. A route that is commented
// out belongs to a subsystem that is not linked in yet; until it is, the
// catch-all answers it with 404.
http::Handler Server::routes() {
  auto app = std::make_shared<AppHost>();
  app->origin = cfg.AppURL();
  http::Router* r = &app->router;
  r->handle("GET /healthz", bind(this, &Server::healthz));
  // r->handle("GET /{$}", requireAuth(bind(this, &Server::pageDashboard)));
  // r->handle("GET /login", bind(this, &Server::pageLogin));
  // r->handle("GET /signup", bind(this, &Server::pageSignup));
  // r->handle("GET /artifacts/{id}", requireAuth(bind(this, &Server::pageArtifact)));
  // r->handle("GET /admin", requireAdminPage(bind(this, &Server::pageAdmin)));
  r->handle("GET /static/", bind(this, &Server::serveStatic));
  r->handle("POST /api/login", bind(this, &Server::apiLogin));
  r->handle("POST /api/logout", bind(this, &Server::apiLogout));
  r->handle("GET /api/me", requireAuth(bind(this, &Server::apiMe)));
  r->handle("POST /api/signup", bind(this, &Server::apiSignup));
  r->handle("GET /api/admin/users", requireAdmin(bind(this, &Server::apiAdminUsers)));
  r->handle("GET /api/admin/signup-links", requireAdmin(bind(this, &Server::apiAdminListLinks)));
  r->handle("POST /api/admin/signup-links", requireAdmin(bind(this, &Server::apiAdminCreateLink)));
  r->handle("DELETE /api/admin/signup-links/{token}", requireAdmin(bind(this, &Server::apiAdminRevokeLink)));
  r->handle("GET /api/quota", requireAuth(bind(this, &Server::apiQuota)));
  r->handle("GET /api/artifacts", requireAuth(bind(this, &Server::apiListArtifacts)));
  r->handle("POST /api/artifacts", requireAuth(bind(this, &Server::apiCreateArtifact)));
  r->handle("GET /api/artifacts/{id}", requireAuth(bind(this, &Server::apiGetArtifact)));
  r->handle("PATCH /api/artifacts/{id}", requireAuth(bind(this, &Server::apiRenameArtifact)));
  r->handle("DELETE /api/artifacts/{id}", requireAuth(bind(this, &Server::apiDeleteArtifact)));
  r->handle("POST /api/artifacts/{id}/files", requireAuth(bind(this, &Server::apiAddFiles)));
  r->handle("DELETE /api/artifacts/{id}/files", requireAuth(bind(this, &Server::apiDeleteFile)));
  r->handle("/", bind(this, &Server::notFound));

  std::shared_ptr<const AppHost> host = app;
  return [this, host](Request& req, Response& res) { return dispatch(this, host, req, res); };
}

}  // namespace foundation
