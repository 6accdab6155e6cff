/*
 * Keeps the per-instance row, view grant and domain caches in step with the database.
 * Notifications from the listener and the routes wrapped by changesArtifact both end in drops by
 * artifact id, while domain notifications drop by name. The replica choice in ctx_.Lookups is told
 * of each artifact change before the caches are. Losing the listener suspends the caches, and
 * listening again resumes them.
 */
#include "hosting/host.h"

#include <utility>

#include "foundation/database_answers.h"
#include "platform/log/log.h"
#include "platform/pg/listener.h"
#include "platform/pg/pg.h"

namespace hosting {

namespace {

using HandlerPtr = std::shared_ptr<const http::Handler>;

// A free coroutine taking `h` by value, so its frame holds the handler across suspensions. The
// drops follow the handler whatever status it wrote.
http::asio::awaitable<void> runChangingArtifact(HostRowCache* rows, ViewGrantCache* views,
                                                foundation::ReplicaReads* lookups, HandlerPtr h, http::Request& req,
                                                http::Response& res) {
  co_await (*h)(req, res);
  // Kept rows are keyed by the canonical id, so an upper-case or braced {id} must be rewritten or
  // its drop would miss the entry.
  if (auto id = canonicalArtifactId(req.param("id"))) {
    lookups->changed(*id);
    rows->drop(*id);
    views->drop(*id);
  }
}

}  // namespace

Host::Host(foundation::Context& ctx) : ctx_(ctx) {}

Host::~Host() { stopFollowing(); }

http::Handler Host::changesArtifact(http::Handler h) {
  HandlerPtr inner = std::make_shared<const http::Handler>(std::move(h));
  // The returned handler holds plain pointers into this Host, which must outlive it.
  HostRowCache* rows = &rows_;
  ViewGrantCache* views = &views_;
  foundation::ReplicaReads* lookups = &ctx_.Lookups;
  return [rows, views, lookups, inner](http::Request& req, http::Response& res) {
    return runChangingArtifact(rows, views, lookups, inner, req, res);
  };
}

void Host::followRowChanges() {
  const std::string& url = ctx_.Config.DatabaseURL;
  const std::string given = pg::connectionSetting(url, "application_name");
  const std::string name = given.empty() ? "quorvel listener" : given + " listener";
  pg::Listener::Handlers h;
  // The replica is trusted with an artifact's row only while its changes are
  // seen. The replica choice learns of a change before the row cache does:
  // a lookup whose ticket comes after the drop then reads a current row.
  h.notified = [this](std::string_view id) {
    // "domain:example.org" drops "example.org" and returns, since the rest is no artifact id.
    if (id.starts_with(kDomainPayload)) {
      domains_.drop(id.substr(kDomainPayload.size()));
      return;
    }
    ctx_.Lookups.changed(id);
    rows_.drop(id);
    views_.drop(id);
  };
  h.listening = [this] {
    ctx_.Lookups.changesFollowed();
    rows_.resume();
    views_.resume();
    domains_.resume();
    // The first listening is the start's, not a recovery.
    if (listenedBefore_ && foundation::faultAnswers().LogEvents) logging::line("warning: row listener listening again");
    listenedBefore_ = true;
    listening_.store(true, std::memory_order_relaxed);
  };
  h.lost = [this](std::string_view error) {
    // Reads stop relying on the replica's freshness before the caches are emptied, the same order
    // as for a single change.
    ctx_.Lookups.changesUnseen();
    rows_.suspend();
    views_.suspend();
    domains_.suspend();
    listening_.store(false, std::memory_order_relaxed);
    if (foundation::faultAnswers().LogEvents) logging::line("warning: row listener lost: " + std::string(error));
  };
  listener_ = std::make_unique<pg::Listener>(url, std::string(kArtifactRowsChannel), name, std::move(h));
}

// The handlers capture `this`, so the destructor comes through here before any member goes.
void Host::stopFollowing() {
  if (listener_) listener_->stop();
  ctx_.Lookups.changesUnseen();
}

}  // namespace hosting
