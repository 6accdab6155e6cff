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
#include <optional>
#include <string>
#include <string_view>

#include "foundation/context.h"
#include "hosting/domain_cache.h"
#include "hosting/row_cache.h"
#include "hosting/site_cache.h"
#include "hosting/view_grants.h"
#include "platform/http/message.h"

namespace pg {
class Listener;
}

namespace hosting {

// The channel of the schema's row triggers; the payload is the artifact id,
// or kDomainPayload followed by the name for a custom domain's row.
inline constexpr std::string_view kArtifactRowsChannel = "artifact_rows";
inline constexpr std::string_view kDomainPayload = "domain:";

class Host {
 public:
  explicit Host(foundation::Context& ctx);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The answer of artifact host `label`, whatever the method and path.
  http::asio::awaitable<void> serveArtifact(http::Request& req, http::Response& res, std::string label);

  // GET /view on the application: the sign-in round trip onto host
  // ?host= of a non-public artifact (hosting/view_page.cpp).
  http::asio::awaitable<void> appView(http::Request& req, http::Response& res);
  // The artifact that custom domain `host` (lower-cased, without port)
  // serves: nothing when it is no active domain, or its row could not be
  // read (the host then reaches the application, as any other name does).
  http::asio::awaitable<std::optional<std::string>> activeDomain(const std::string& host);
  // For the routes that change a domain's row: what this instance kept of
  // the name is dropped before the answer goes, without waiting for the
  // notification.
  void domainChanged(std::string_view name) { domains_.drop(name); }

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
  DomainCache domains_;
  SiteCache sites_;
  ViewGrantCache views_;
  std::unique_ptr<pg::Listener> listener_;
  std::atomic<bool> listening_{false};
  bool listenedBefore_ = false;  // the listener's thread only
};

}  // namespace hosting
