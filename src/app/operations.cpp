/*
 * Registers two callbacks and reports nothing at the call itself: one on the pool, which logs a
 * change of database reachability, and one with the metrics registry, which reads the state of the
 * pool, the server, the host and the access log when it is run.
 */
#include "app/operations.h"

#include <string>

#include "platform/log/log.h"
#include "platform/metrics/registry.h"

namespace app {

void reportOperations(const foundation::Config& cfg, pg::Pool& pool, const hosting::Host&) {
  if (!cfg.LogEvents) return;
  pool.onReachability([](bool reachable, std::string_view error) {
    if (reachable)
      logging::line("warning: database reachable again");
    else
      logging::line("error: database unreachable: " + std::string(error));
  });
}

void collectServiceGauges(const pg::Pool& pool, const http::HttpServer& server, const hosting::Host& host,
                          const logging::AccessLog* accessLog) {
  metrics::addCollector([&pool, &server, &host, accessLog](metrics::GaugeWriter& w) {
    // One stats() result feeds the three database samples, so idle, busy and waiters come from the
    // same reading.
    const auto db = pool.stats();
    w.sample("quorvel_db_pool_connections{state=\"idle\"}", static_cast<double>(db.idle));
    w.sample("quorvel_db_pool_connections{state=\"busy\"}", static_cast<double>(db.busy));
    w.sample("quorvel_db_waiters", static_cast<double>(db.waiters));
    const auto http = server.stats();
    w.sample("quorvel_http_connections{state=\"open\"}", static_cast<double>(http.open));
    w.sample("quorvel_http_connections{state=\"refused_total\"}", static_cast<double>(http.refused));
    w.sample("quorvel_row_listener_up", host.following() ? 1 : 0);
    // Without an access log the sample is still written, as 0, so the series does not vanish.
    w.sample("quorvel_access_log_dropped_lines_total", accessLog ? static_cast<double>(accessLog->dropped()) : 0);
  });
}

}  // namespace app
