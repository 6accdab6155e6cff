#include "app/metrics_endpoint.h"

#include <string>

#include "app/observe.h"
#include "app/version.h"
#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"

namespace app {

namespace {

http::asio::awaitable<void> serveMetrics(http::Request& req, http::Response& res) {
  if (req.path != "/metrics") {
    res.status = 404;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    co_return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.headers.set("Allow", "GET, HEAD");
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "405 method not allowed\n";
    co_return;
  }
  res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.body = metrics::scrape();
}

}  // namespace

void describeServiceMetrics() {
  using metrics::Kind;
  describeRequestMetrics();
  metrics::describe("quorvel_http_connections", Kind::Gauge,
                    "Connections on the public port: open now, and refused over a cap since start.");
  metrics::describe("quorvel_upload_bytes_total", Kind::Counter, "Request body bytes stored by uploads and deploys.");
  metrics::describe("quorvel_deploys_total", Kind::Counter, "Deploys by result.");
  metrics::describe("quorvel_logins_total", Kind::Counter, "Sign-in attempts by result.");
  metrics::describe("quorvel_db_pool_connections", Kind::Gauge, "Connections of the primary's pool by state.");
  metrics::describe("quorvel_db_waiters", Kind::Gauge, "Callers waiting for a connection of the primary's pool.");
  metrics::describe("quorvel_row_cache_lookups_total", Kind::Counter, "Artifact host row lookups by result.");
  metrics::describe("quorvel_row_listener_up", Kind::Gauge, "1 while the row change listener listens.");
  metrics::describe("quorvel_recovery_placements_total", Kind::Counter, "Placements recovered by outcome.");
  metrics::describe("quorvel_access_log_dropped_lines_total", Kind::Counter,
                    "Access log lines dropped because the writer fell behind.");
  metrics::describe("quorvel_build_info", Kind::Gauge, "The running version.");
  metrics::addProcessCollector();
  for (const char* r : {"ok", "failed"}) metrics::add(std::string("quorvel_deploys_total{result=\"") + r + "\"}", 0);
  for (const char* r : {"ok", "wrong", "throttled"})
    metrics::add(std::string("quorvel_logins_total{result=\"") + r + "\"}", 0);
  for (const char* r : {"hit", "miss", "suspended"})
    metrics::add(std::string("quorvel_row_cache_lookups_total{result=\"") + r + "\"}", 0);
  for (const char* r : {"kept", "undone"})
    metrics::add(std::string("quorvel_recovery_placements_total{outcome=\"") + r + "\"}", 0);
  metrics::add("quorvel_upload_bytes_total", 0);
  metrics::addCollector([](metrics::GaugeWriter& w) {
    w.sample("quorvel_build_info{version=\"" + metrics::escapeLabel(kVersion) + "\"}", 1);
  });
}

http::Handler metricsHandler() { return serveMetrics; }

}  // namespace app
