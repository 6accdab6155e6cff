// The hosting module: what answers on the artifact hosts, with the two
// caches it keeps per instance (host rows of site-mode artifacts, and what
// each site version's files give) and the listener that keeps the row cache
// valid.
//
// The schema's triggers announce every change of an artifact's row or its
// settings' row on kArtifactRowsChannel; the listener turns each into a drop
// of that row, and the routes that change a row drop it themselves before
// they answer (changesArtifact), without waiting for the notification.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/context.h"
#include "hosting/row_cache.h"
#include "hosting/site_cache.h"
#include "platform/http/message.h"

namespace pg {
class Listener;
}

namespace hosting {

// The channel of the schema's row triggers; the payload is the artifact id.
inline constexpr std::string_view kArtifactRowsChannel = "artifact_rows";

class Host {
 public:
  explicit Host(foundation::Context& ctx);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The answer of artifact host `label`, whatever the method and path.
  http::asio::awaitable<void> serveArtifact(http::Request& req, http::Response& res, std::string label);

  // For the routes that change the row of artifact {id} or its settings:
  // committed or refused, the kept row is dropped before the answer goes.
  http::Handler changesArtifact(http::Handler h);

  // Listens on the configured database for row changes: until the listener
  // listens, and whenever it has lost its connection, no row is kept; once
  // it listens again everything is dropped (changes in between went unseen).
  void followRowChanges();
  // Ends the listener (at shutdown); nothing is kept afterwards.
  void stopFollowing();
  // Whether the listener listens now (for the metrics; any thread).
  bool following() const { return listening_.load(std::memory_order_relaxed); }

 private:
  foundation::Context& ctx_;
  HostRowCache rows_;
  SiteCache sites_;
  std::unique_ptr<pg::Listener> listener_;
  std::atomic<bool> listening_{false};
  bool listenedBefore_ = false;  // the listener's thread only
};

}  // namespace hosting
