/*
 * Checks the HTML that trafficChartHtml builds from a list of days by searching it for exact
 * fragments.
 */
#include "pages/traffic_chart.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Resumes one character past each hit, so overlapping hits count too.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tallest day fills the chart, a day with any traffic shows, a day
// without none; the title and the caption say the total.
TEST(TrafficChart, BarsScaleToTheBusiestDay) {
  // A bar's height is the day's requests against the busiest day's 200, times 60: 100 gives 30,
  // while 1 gives 0.3 and is lifted to 1. The caption adds up both fields: 0+1+200+100 = 301
  // requests, and 100+1948 = 2048 bytes, shown as 2.0 KB.
  const std::vector<store::TrafficDay> days = {
      {"2031-01-01", 0, 0}, {"2031-01-02", 1, 100}, {"2031-01-03", 200, 1948}, {"2031-01-04", 100, 0}};
  const std::string html = pages::trafficChartHtml(days);
  EXPECT_EQ(count(html, "<rect "), 4u);
  EXPECT_NE(html.find("<rect x=\"0\" y=\"60\" width=\"8\" height=\"0\"><title>2031-01-01: 0 requests</title>"),
            std::string::npos) << html;
  EXPECT_NE(html.find("<rect x=\"10\" y=\"59\" width=\"8\" height=\"1\"><title>2031-01-02: 1 request</title>"),
            std::string::npos) << html;
  EXPECT_NE(html.find("<rect x=\"20\" y=\"0\" width=\"8\" height=\"60\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<rect x=\"30\" y=\"30\" width=\"8\" height=\"30\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<title id=\"traffic-title\">Requests per day: 301 requests (2.0 KB) in the last 4 days</title>"),
            std::string::npos) << html;
  EXPECT_NE(html.find(">301 requests (2.0 KB) in the last 4 days</span>"), std::string::npos) << html;
}

TEST(TrafficChart, NoTrafficDrawsOnlyTheBaseLine) {
  const std::string html = pages::trafficChartHtml(std::vector<store::TrafficDay>(30, {"2031-01-01", 0, 0}));
  // With no busiest day to divide by, the 30 equal days must still come out as 30 flat bars.
  EXPECT_EQ(count(html, "height=\"0\""), 30u);
  EXPECT_NE(html.find("0 requests (0 B) in the last 30 days"), std::string::npos) << html;
  EXPECT_EQ(count(html, "<line "), 1u);
}

}  // namespace
