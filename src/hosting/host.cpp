#include "hosting/host.h"

#include <utility>

#include "platform/pg/listener.h"
#include "platform/pg/pg.h"

namespace hosting {

namespace {

using HandlerPtr = std::shared_ptr<const http::Handler>;

http::asio::awaitable<void> runChangingArtifact(HostRowCache* rows, HandlerPtr h, http::Request& req,
                                                http::Response& res) {
  co_await (*h)(req, res);
  if (auto id = canonicalArtifactId(req.param("id"))) rows->drop(*id);
}

}  // namespace

Host::Host(foundation::Context& ctx) : ctx_(ctx) {}

Host::~Host() { stopFollowing(); }

http::Handler Host::changesArtifact(http::Handler h) {
  HandlerPtr inner = std::make_shared<const http::Handler>(std::move(h));
  HostRowCache* rows = &rows_;
  return [rows, inner](http::Request& req, http::Response& res) { return runChangingArtifact(rows, inner, req, res); };
}

void Host::followRowChanges() {
  const std::string& url = ctx_.Config.DatabaseURL;
  const std::string given = pg::connectionSetting(url, "application_name");
  const std::string name = given.empty() ? "quorvel listener" : given + " listener";
  pg::Listener::Handlers h;
  h.notified = [this](std::string_view id) { rows_.drop(id); };
  h.listening = [this] { rows_.resume(); };
  h.lost = [this](std::string_view) { rows_.suspend(); };
  listener_ = std::make_unique<pg::Listener>(url, std::string(kArtifactRowsChannel), name, std::move(h));
}

void Host::stopFollowing() {
  if (listener_) listener_->stop();
}

}  // namespace hosting
