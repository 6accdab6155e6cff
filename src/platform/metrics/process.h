// The process_* gauges that Prometheus' client libraries expose, read from
// /proc at scrape time.
#pragma once

namespace metrics {

void addProcessCollector();

}  // namespace metrics
