// The one application record: settings and the database pool. Every request
// handler is an operation of Server; each subsystem defines its own in its
// own sources.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config.h"
#include "foundation/replica_reads.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace accounts {
struct User;
struct CookieSession;
}

namespace foundation {

using http::asio::awaitable;
using http::Request;
using http::Response;

class Server {
 public:
  // `readPool`: the replica for the busy lookups (DATABASE_READ_URL), or null.
  Server(const Config& config, std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Pool> readPool = nullptr)
      : cfg(config), db(std::move(pool)), lookups(db, std::move(readPool)) {}

  const Config& cfg;
  std::shared_ptr<pg::Pool> db;
  // The existence and session lookups: on the replica first, when there is one.
  ReplicaReads lookups;
  // One connection of its own that holds the upload slots' locks
  // (store/upload_slots.h); the service always sets it, in-process tests may not.
  std::shared_ptr<pg::Pool> uploadSlots;
  // Set once the process has begun to stop: /readyz answers 503 from then
  // on, so that front servers send new requests elsewhere.
  std::atomic<bool> draining{false};
  // This instance's row in `instances`, which names its staging folder; a
  // new one when the lease on the old one was lost.
  std::atomic<std::int64_t> instanceID{0};
  // The key of the artifact hosts' password cookies, the same on every
  // instance (it lives in the database); set at start.
  std::string siteCookieKey;

  // The top-level handler: host dispatch in front of the route table.
  http::Handler routes();

  // --- foundation
  awaitable<void> healthz(Request& req, Response& res);
  awaitable<void> readyz(Request& req, Response& res);
  awaitable<void> serveStatic(Request& req, Response& res);
  awaitable<void> notFound(Request& req, Response& res);

  // --- accounts: sessions and access
  // The signed-in user; an answer that signs the request out may carry
  // cookies that clear the session cookie (session_cookies.h).
  awaitable<std::optional<accounts::User>> currentUser(Request& req, Response& res);
  awaitable<accounts::CookieSession> sessionFromCookies(const Request& req);
  awaitable<bool> createSession(Response& res, std::int64_t userID);
  // On API paths a Bearer token signs in instead of the cookie; pages take the cookie alone.
  http::Handler requireAuth(http::Handler h);
  // The cookie alone: a Bearer header on these routes means no user.
  http::Handler requireSession(http::Handler h);
  http::Handler requireAdmin(http::Handler h);
  http::Handler requireAdminPage(http::Handler h);
  awaitable<void> apiLogin(Request& req, Response& res);
  awaitable<void> apiLogout(Request& req, Response& res);
  awaitable<void> apiMe(Request& req, Response& res);
  awaitable<void> apiSignup(Request& req, Response& res);
  awaitable<void> apiAdminUsers(Request& req, Response& res);
  awaitable<void> apiAdminListLinks(Request& req, Response& res);
  awaitable<void> apiAdminCreateLink(Request& req, Response& res);
  awaitable<void> apiAdminRevokeLink(Request& req, Response& res);

  // --- accounts: API tokens
  // The user of a Bearer secret that is neither expired nor revoked.
  awaitable<std::optional<accounts::User>> tokenUser(std::string_view secret);
  awaitable<void> apiCreateToken(Request& req, Response& res);
  awaitable<void> apiListTokens(Request& req, Response& res);
  awaitable<void> apiDeleteToken(Request& req, Response& res);

  // --- store
  std::string artifactDir(std::string_view id) const;
  // Runs `h` holding one of the signed-in user's upload slots; with none
  // free, answers 429. Goes inside requireAuth.
  http::Handler limitUploads(http::Handler h);
  // This instance's staging folder (DATA_DIR/tmp/<instanceID>).
  std::string stagingDir() const;
  awaitable<void> apiQuota(Request& req, Response& res);
  awaitable<void> apiListArtifacts(Request& req, Response& res);
  awaitable<void> apiCreateArtifact(Request& req, Response& res);
  awaitable<void> apiGetArtifact(Request& req, Response& res);
  awaitable<void> apiRenameArtifact(Request& req, Response& res);
  awaitable<void> apiDeleteArtifact(Request& req, Response& res);
  awaitable<void> apiAddFiles(Request& req, Response& res);
  awaitable<void> apiDeleteFile(Request& req, Response& res);
  awaitable<void> apiManifest(Request& req, Response& res);
  awaitable<void> apiDeploy(Request& req, Response& res);
  awaitable<void> apiDeployNew(Request& req, Response& res);
  awaitable<void> apiListVersions(Request& req, Response& res);
  awaitable<void> apiRestoreVersion(Request& req, Response& res);
  awaitable<void> apiGetSettings(Request& req, Response& res);
  awaitable<void> apiPutSettings(Request& req, Response& res);
  awaitable<void> apiAdminCheck(Request& req, Response& res);

  // --- hosting
  awaitable<void> serveArtifact(Request& req, Response& res, std::string id);

  // --- pages
  awaitable<void> pageDashboard(Request& req, Response& res);
  awaitable<void> pageLogin(Request& req, Response& res);
  awaitable<void> pageSignup(Request& req, Response& res);
  awaitable<void> pageArtifact(Request& req, Response& res);
  awaitable<void> pageAdmin(Request& req, Response& res);
  awaitable<void> pageTokens(Request& req, Response& res);
};

}  // namespace foundation
