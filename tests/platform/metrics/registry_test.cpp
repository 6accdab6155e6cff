/*
 * Feeds counters, histograms and gauges into the metrics registry and compares the text that a
 * scrape returns. A family is described first with its kind and help text; samples are then added
 * under its name, with the labels as part of the string. The registry is shared by the whole
 * process and outlives each test, so the fixture clears it on both sides. The last test covers the
 * formatting helpers alone.
 */
#include "platform/metrics/registry.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::enable();
    metrics::resetForTests();
  }
  void TearDown() override { metrics::resetForTests(); }
};

// Each thread counts into its own shard; the scrape sums them.
TEST_F(Registry, CountersOfEveryThreadAreSummed) {
  metrics::describe("t_requests_total", metrics::Kind::Counter, "Requests.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // Without an amount, add counts one: 4 threads times 1000 gives 4000, and 4 times 3 gives
      // 12.
      for (int i = 0; i < 1000; ++i) metrics::add("t_requests_total{code=\"200\"}");
      metrics::add("t_requests_total{code=\"404\"}", 3);
    });
  // Joined before the scrape, so the totals are final.
  for (auto& t : threads) t.join();
  const std::string out = metrics::scrape();
  EXPECT_NE(out.find("# HELP t_requests_total Requests.\n# TYPE t_requests_total counter\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_requests_total{code=\"200\"} 4000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_requests_total{code=\"404\"} 12\n"), std::string::npos) << out;
}

// Buckets are cumulative and end in +Inf; _sum and _count follow.
TEST_F(Registry, HistogramBucketsAreCumulative) {
  metrics::describe("t_seconds", metrics::Kind::Histogram, "Durations.");
  // 0.0005 falls under the 0.001 bound. Both 0.003 values miss 0.0025 and first count at 0.005,
  // making 3 there. 20 is above the 10 bound and shows only in +Inf. The sum is 0.0005 + 0.006 +
  // 20 = 20.0065.
  for (double v : {0.0005, 0.003, 0.003, 20.0}) metrics::observe("t_seconds", "host=\"app\"", v);
  const std::string out = metrics::scrape();
  EXPECT_NE(out.find("t_seconds_bucket{host=\"app\",le=\"0.001\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_bucket{host=\"app\",le=\"0.0025\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_bucket{host=\"app\",le=\"0.005\"} 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_bucket{host=\"app\",le=\"10\"} 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_bucket{host=\"app\",le=\"+Inf\"} 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_count{host=\"app\"} 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t_seconds_sum{host=\"app\"} 20.0065\n"), std::string::npos) << out;
}

// A family's samples follow its own HELP/TYPE lines, never another's,
// even when one family's name is the prefix of another's.
TEST_F(Registry, FamiliesKeepTheirSamplesTogether) {
  metrics::describe("t_a", metrics::Kind::Counter, "A.");
  metrics::describe("t_a_b", metrics::Kind::Gauge, "AB.");
  metrics::add("t_a{x=\"1\"}");
  // Registered between two samples of the other family, so output in order of arrival would split
  // that family. Sorting whole sample names would not do either, as "_" sorts before "{".
  metrics::addCollector([](metrics::GaugeWriter& w) { w.sample("t_a_b", 2.5); });
  metrics::add("t_a{x=\"2\"}");
  EXPECT_EQ(metrics::scrape(),
            "# HELP t_a A.\n# TYPE t_a counter\nt_a{x=\"1\"} 1\nt_a{x=\"2\"} 1\n"
            "# HELP t_a_b AB.\n# TYPE t_a_b gauge\nt_a_b 2.5\n");
}

TEST(MetricsText, LabelValuesAndNumbers) {
  // A quote, a backslash and a line break each become a two-character escape, which keeps the
  // sample on one line.
  EXPECT_EQ(metrics::escapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(metrics::formatValue(3), "3");
  EXPECT_EQ(metrics::formatValue(0.25), "0.25");
  EXPECT_EQ(metrics::formatValue(1.0 / 0.0), "+Inf");
}

}  // namespace
