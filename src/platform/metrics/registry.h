// The process's metrics in Prometheus' text exposition format. Counters and
// histograms are kept per thread (each event loop writes only its own
// shard, under a lock that only the scrape ever contends for) and summed
// when scraped; gauges are read at scrape time by collectors.
//
// A series is named by its family and its labels as they are exposed:
// "quorvel_deploys_total{result=\"ok\"}". Label values must come from a
// fixed set (route patterns, status codes, outcomes), never from a request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace metrics {

enum class Kind { Counter, Gauge, Histogram };

// Off (the default), add() and observe() do nothing. Set once at start,
// before any other thread counts.
void enable();
bool enabled();

// Declares a family: its HELP text and TYPE, exposed even before any sample.
void describe(std::string_view family, Kind kind, std::string_view help);

// Adds `n` to a counter series (`series` as above). Creates it at 0 + n.
void add(std::string_view series, std::uint64_t n = 1);

// Counts one observation of `value` in histogram `family` with `labels`
// ("host=\"app\",code=\"2xx\"", or empty). Buckets are kDurationBuckets.
void observe(std::string_view family, std::string_view labels, double value);

struct Shard;
// This thread's counts, held for several updates of one event (one lock
// for all of them); nothing is counted while metrics are off.
class Local {
 public:
  Local();
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  void add(std::string_view series, std::uint64_t n = 1);
  void observe(std::string_view family, std::string_view labels, double value);

 private:
  Shard* shard_;
};

inline constexpr double kDurationBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Writes gauge lines at scrape time ("family{labels} value\n").
class GaugeWriter {
 public:
  void sample(std::string_view series, double value);
  // The lines written so far, by family.
  std::map<std::string, std::string, std::less<>> lines;
};
using Collector = std::function<void(GaugeWriter&)>;
// Collectors run on the scraping thread: what they read must be safe to read from it.
void addCollector(Collector c);

// The whole exposition: described families in order of description, each
// with its HELP and TYPE lines and its samples.
std::string scrape();

// Label-value escaping of the format (backslash, quote, newline).
std::string escapeLabel(std::string_view value);
// A number as the format writes it (integers without a fraction; +Inf).
std::string formatValue(double v);

// Forgets every series, family and collector (tests).
void resetForTests();

}  // namespace metrics
