/*
 * Turns the modules into one HTTP handler. appHandler registers the route table in a router once
 * and returns a handler that starts dispatch for a request; dispatch wraps route with the observer
 * and the traffic count, and route picks by host name between an artifact, a plain 404 and the
 * router. What route finds out goes back to dispatch through a Routed that it fills on the way.
 * The modules are held by plain pointer, so they have to outlive the handler, while the router and
 * the origin are shared by the handler and the requests in progress.
 */
#include "app/routes.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/cross_origin.h"
#include "app/api_docs.h"
#include "app/health.h"
#include "app/observe.h"
#include "app/static_files.h"
#include "foundation/http_util.h"
#include "hosting/domain_names.h"
#include "hosting/serve.h"
#include "hosting/tls_allowed.h"
#include "platform/http/router.h"
#include "store/traffic.h"

namespace app {

namespace {

using accounts::UserHandler;
using http::Request;
using http::Response;
using http::asio::awaitable;

template <class Module>
http::Handler bind(Module* m, awaitable<void> (Module::*handler)(Request&, Response&)) {
  // The lambda is no coroutine: it calls the member function and hands back its awaitable, so the
  // captures are read before anything can suspend.
  return [m, handler](Request& req, Response& res) { return (m->*handler)(req, res); };
}

// For the handlers behind a sign-in wrapper, which hands them the user.
template <class Module>
UserHandler bind(Module* m, awaitable<void> (Module::*handler)(Request&, Response&, const accounts::User&)) {
  return [m, handler](Request& req, Response& res, const accounts::User& u) { return (m->*handler)(req, res, u); };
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
    // route has already set these headers when the handler is reached. They are erased before `h`
    // runs, not after, so a Cache-Control that `h` sets itself stays in the answer.
    for (const auto& [name, value] : kAppHostHeaders) res.headers.erase(name);
    return h(req, res);
  };
}

// Bound to "/" in the table. By then route has set the application host's headers, which the 404
// for a host of role Nothing goes without.
awaitable<void> notFound(Request&, Response& res) {
  foundation::writePlainError(res, 404, "not found");
  co_return;
}

// What the dispatcher needs besides the modules, built once.
struct AppHost {
  http::Router router;
  std::string origin;  // AppURL: the origin of the service's own pages
};

// What a request was routed to, for the observer and the traffic counts.
struct Routed {
  HostClass host = HostClass::App;
  // Stays "*" where no pattern was matched: on an artifact host, on a host of role Nothing, and
  // for a refused cross-origin request that fits no route.
  std::string route = "*";
  std::string artifactId;  // canonical, on an artifact host
};

// The checks run from the host name inwards: custom domain, artifact host, role Nothing, then the
// application host with its cross-origin check and the router. Each of the first three ends the
// request when it applies, so the application host's headers and routes are not reached from an
// artifact's host.
awaitable<void> route(Modules* m, const AppHost* app, Request& req, Response& res, Routed& r) {
  const foundation::Config& cfg = m->Context.Config;
  const std::string name = hosting::hostNoPort(req.host());
  auto host = hosting::hostRole(name, cfg.BaseDomain, cfg.ArtifactBase());
  // Any other name that could be a domain may be an active custom domain,
  // served as its artifact's own host is.
  if (host.role == hosting::HostRole::Application &&
      hosting::couldBeCustomDomain(name, cfg.BaseDomain, cfg.ArtifactBase())) {
    // The lookup is made just for names that hostRole gave to the application host and that could
    // be a custom domain. With no active domain of that name the request falls through and is
    // answered as one to the application host.
    if (auto id = co_await m->Host.activeDomain(name)) {
      r.host = HostClass::Artifact;
      // Copied before the id is moved into serveArtifact below; the other way round the traffic
      // count would get a moved-from id.
      r.artifactId = *id;
      co_await m->Host.serveArtifact(req, res, std::move(*id));
      co_return;
    }
  }
  if (host.role == hosting::HostRole::Artifact) {
    r.host = HostClass::Artifact;
    // A label that yields no artifact id leaves artifactId empty, and dispatch then counts no
    // traffic; serveArtifact gets the label in either case. The label is moved away there, so it
    // has to be read here first.
    if (auto id = hosting::artifactOfLabel(host.label)) r.artifactId = std::move(*id);
    co_await m->Host.serveArtifact(req, res, std::move(host.label));
    co_return;
  }
  // Answered before the application host's headers are set, so `res` gets none of them here, and
  // `r` keeps its defaults, HostClass::App and "*".
  if (host.role == hosting::HostRole::Nothing) {
    foundation::writePlainError(res, 404, "404 page not found");
    co_return;
  }
  for (const auto& [name, value] : kAppHostHeaders) res.headers.set(name, value);
  if (!accounts::crossOriginAllowed(req, app->origin)) {
    // The router is asked just for the pattern, so that the observer can name the route that was
    // refused; its handler does not run.
    if (auto matched = app->router.match(req.method, req.path); matched.kind == http::Router::Match::Route)
      r.route = std::move(matched.pattern);
    accounts::refuseCrossOrigin(req, res);
    co_return;
  }
  co_await app->router.serve(req, res);
  r.route = req.route;
  // Compared with the pattern text in the table, so a change to the static entry there has to be
  // made here as well, or its requests are classed as App.
  if (r.route == "GET /static/") r.host = HostClass::Static;
}

awaitable<void> dispatch(Modules* m, std::shared_ptr<const AppHost> app, Request& req, Response& res) {
  // Lives in this coroutine's frame, which stays until route has ended, so the reference handed
  // over holds across suspensions. `app` is a shared_ptr taken by value for the same reason: it
  // keeps the router alive while the request waits.
  Routed r;
  if (!m->Observe.active()) {
    // With reporting off the request takes the same path without an observation; the traffic count
    // below is made either way.
    co_await route(m, app.get(), req, res, r);
  } else {
    const auto seen = m->Observe.begin(req);
    // Set before the handler runs, so that a line it logs can name the request.
    if (!seen.requestId.empty()) res.headers.set("X-Request-Id", seen.requestId);
    co_await route(m, app.get(), req, res, r);
    m->Observe.finish(req, res, seen, r.host, r.route);
  }
  // An artifact's answer counts when its status is below 400: a 200 or a 304 does, a 404 does not.
  if (!r.artifactId.empty() && res.status < 400) store::Traffic::count(r.artifactId, bodyBytes(req, res));
}

}  // namespace

// The wrappers nest by their types: bind gives a UserHandler, `uploads` takes one and returns what
// a sign-in wrapper accepts, and that wrapper yields the http::Handler which `changes` takes. So a
// request for POST /api/artifacts/{id}/files meets changesArtifact first, then the sign-in check,
// the upload limit and at last apiAddFiles.
std::vector<Route> routeTable(Modules& m) {
  accounts::Api* a = &m.Accounts;
  store::Api* s = &m.Store;
  pages::Pages* p = &m.Pages;
  // The routes that change the row of artifact {id} or its settings.
  auto changes = [host = &m.Host](http::Handler h) { return host->changesArtifact(std::move(h)); };
  auto uploads = [s](UserHandler h) { return s->limitUploads(std::move(h)); };
  const foundation::Context* ctx = &m.Context;
  http::Handler health = [ctx](Request& req, Response& res) { return healthz(*ctx, req, res); };
  http::Handler ready = [ctx](Request& req, Response& res) { return readyz(*ctx, req, res); };
  http::Handler tlsAsk = [ctx](Request& req, Response& res) { return hosting::tlsAllowed(*ctx, req, res); };
  hosting::DomainApi* d = &m.Domains;

  return {
      {"GET /healthz", withoutAppHostHeaders(health)},
      {"GET /readyz", withoutAppHostHeaders(ready)},
      {"GET /tls/allowed", withoutAppHostHeaders(tlsAsk)},
      {"GET /{$}", a->requireAuth(bind(p, &pages::Pages::pageDashboard))},
      {"GET /login", bind(p, &pages::Pages::pageLogin)},
      {"GET /signup", bind(p, &pages::Pages::pageSignup)},
      {"GET /artifacts/{id}", a->requireAuth(bind(p, &pages::Pages::pageArtifact))},
      {"GET /admin", a->requireAdminPage(bind(p, &pages::Pages::pageAdmin))},
      {"GET /tokens", a->requireAuth(bind(p, &pages::Pages::pageTokens))},
      {"GET /account", a->requireAuth(bind(p, &pages::Pages::pageAccount))},
      {"GET /view", bind(&m.Host, &hosting::Host::appView)},
      {"GET /static/", withoutAppHostHeaders(serveStatic)},
      {"POST /api/login", bind(a, &accounts::Api::apiLogin)},
      {"POST /api/logout", bind(a, &accounts::Api::apiLogout)},
      {"GET /api/me", a->requireAuth(bind(a, &accounts::Api::apiMe))},
      {"POST /api/signup", bind(a, &accounts::Api::apiSignup)},
      {"GET /api/admin/users", a->requireAdmin(bind(a, &accounts::Api::apiAdminUsers))},
      {"GET /api/admin/users/{id}", a->requireAdmin(bind(a, &accounts::Api::apiAdminGetUser))},
      {"PATCH /api/admin/users/{id}", a->requireAdmin(bind(a, &accounts::Api::apiAdminPatchUser))},
      {"DELETE /api/admin/users/{id}", a->requireAdmin(bind(s, &store::Api::apiAdminDeleteUser))},
      {"GET /api/admin/signup-links/details", a->requireAdmin(bind(a, &accounts::Api::apiAdminLinkDetails))},
      {"POST /api/password", a->requireSession(bind(a, &accounts::Api::apiChangePassword))},
      {"GET /api/sessions", a->requireSession(bind(a, &accounts::Api::apiListSessions))},
      {"POST /api/sessions/revoke-others", a->requireSession(bind(a, &accounts::Api::apiRevokeOtherSessions))},
      {"DELETE /api/sessions/{id}", a->requireSession(bind(a, &accounts::Api::apiDeleteSession))},
      {"GET /api/admin/signup-links", a->requireAdmin(bind(a, &accounts::Api::apiAdminListLinks))},
      {"POST /api/admin/signup-links", a->requireAdmin(bind(a, &accounts::Api::apiAdminCreateLink))},
      {"DELETE /api/admin/signup-links/{token}", a->requireAdmin(bind(a, &accounts::Api::apiAdminRevokeLink))},
      {"POST /api/admin/check", a->requireAdmin(bind(s, &store::Api::apiAdminCheck))},
      {"POST /api/tokens", a->requireSession(bind(a, &accounts::Api::apiCreateToken))},
      {"GET /api/tokens", a->requireSession(bind(a, &accounts::Api::apiListTokens))},
      {"DELETE /api/tokens/{id}", a->requireSession(bind(a, &accounts::Api::apiDeleteToken))},
      {"GET /api/quota", a->requireAuth(bind(s, &store::Api::apiQuota))},
      {"GET /api/artifacts", a->requireAuth(bind(s, &store::Api::apiListArtifacts))},
      {"POST /api/artifacts", a->requireAuth(uploads(bind(s, &store::Api::apiCreateArtifact)))},
      {"GET /api/artifacts/{id}", a->requireAuth(bind(s, &store::Api::apiGetArtifact))},
      {"PATCH /api/artifacts/{id}", changes(a->requireAuth(bind(s, &store::Api::apiRenameArtifact)))},
      {"DELETE /api/artifacts/{id}", changes(a->requireAuth(bind(s, &store::Api::apiDeleteArtifact)))},
      {"POST /api/artifacts/{id}/files", changes(a->requireAuth(uploads(bind(s, &store::Api::apiAddFiles))))},
      {"DELETE /api/artifacts/{id}/files", changes(a->requireAuth(bind(s, &store::Api::apiDeleteFile)))},
      {"GET /api/artifacts/{id}/manifest", a->requireAuth(bind(s, &store::Api::apiManifest))},
      {"POST /api/artifacts/{id}/deploy", changes(a->requireAuth(uploads(bind(s, &store::Api::apiDeploy))))},
      {"POST /api/deploy", a->requireAuth(uploads(bind(s, &store::Api::apiDeployNew)))},
      {"GET /api/artifacts/{id}/versions", a->requireAuth(bind(s, &store::Api::apiListVersions))},
      {"POST /api/artifacts/{id}/versions/{n}/restore", changes(a->requireAuth(bind(s, &store::Api::apiRestoreVersion)))},
      {"DELETE /api/artifacts/{id}/versions/{n}", a->requireAuth(bind(s, &store::Api::apiDeleteVersion))},
      {"GET /api/artifacts/{id}/aliases", a->requireAuth(bind(s, &store::Api::apiListAliases))},
      {"PUT /api/artifacts/{id}/aliases/{name}", a->requireAuth(bind(s, &store::Api::apiPutAlias))},
      {"DELETE /api/artifacts/{id}/aliases/{name}", a->requireAuth(bind(s, &store::Api::apiDeleteAlias))},
      {"GET /api/usage", a->requireAuth(bind(s, &store::Api::apiUsage))},
      {"GET /api/artifacts/{id}/settings", a->requireAuth(bind(s, &store::Api::apiGetSettings))},
      {"PUT /api/artifacts/{id}/settings", changes(a->requireAuth(bind(s, &store::Api::apiPutSettings)))},
      {"GET /api/openapi.json", serveOpenAPI},
      {"GET /docs/api", serveAPIReference},
      {"GET /api/artifacts/{id}/share-links", a->requireAuth(bind(s, &store::Api::apiListShareLinks))},
      {"POST /api/artifacts/{id}/share-links", a->requireAuth(bind(s, &store::Api::apiCreateShareLink))},
      {"DELETE /api/artifacts/{id}/share-links/{link}", changes(a->requireAuth(bind(s, &store::Api::apiDeleteShareLink)))},
      {"GET /api/artifacts/{id}/domains", a->requireAuth(bind(d, &hosting::DomainApi::apiListDomains))},
      {"POST /api/artifacts/{id}/domains", a->requireAuth(bind(d, &hosting::DomainApi::apiAddDomain))},
      {"POST /api/artifacts/{id}/domains/{name}/verify", a->requireAuth(bind(d, &hosting::DomainApi::apiVerifyDomain))},
      {"DELETE /api/artifacts/{id}/domains/{name}", a->requireAuth(bind(d, &hosting::DomainApi::apiDeleteDomain))},
      {"GET /api/artifacts/{id}/traffic", a->requireAuth(bind(&m.Traffic, &store::Traffic::apiTraffic))},
      {"/", notFound},
  };
}

http::Handler appHandler(Modules& m) {
  auto app = std::make_shared<AppHost>();
  app->origin = m.Context.Config.AppURL();
  // The temporary table lives until the loop ends, so its handlers can be moved out of it into the
  // router.
  for (auto& route : routeTable(m)) app->router.handle(route.Pattern, std::move(route.Handler));
  // Made a pointer to const once the routes are in: from here on requests share the router and do
  // not change it. The lambda hands dispatch a copy of the pointer.
  std::shared_ptr<const AppHost> host = app;
  Modules* modules = &m;
  return [modules, host](Request& req, Response& res) { return dispatch(modules, host, req, res); };
}

}  // namespace app
