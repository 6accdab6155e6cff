// What the process reports about its own state: with LOG_EVENTS, a line
// when the database becomes unreachable or reachable again; with
// METRICS_LISTEN, the gauges read at each scrape.
#pragma once

#include "foundation/config.h"
#include "hosting/host.h"
#include "platform/http/server.h"
#include "platform/log/access_log.h"
#include "platform/pg/pg.h"

namespace app {

// Before the pool serves requests.
void reportOperations(const foundation::Config& cfg, pg::Pool& pool, const hosting::Host& host);

// Everything given outlives the scrapes (the metrics listener stops first).
void collectServiceGauges(const pg::Pool& pool, const http::HttpServer& server, const hosting::Host& host,
                          const logging::AccessLog* accessLog);

}  // namespace app
