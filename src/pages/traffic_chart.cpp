/*
 * Turns daily request counts into an SVG bar chart with a caption. A first pass over the days
 * finds the totals and the busiest day, which sets the scale; a second pass writes one bar per day
 * from left to right. The coroutine at the end reads the days from the store and hands them to
 * that builder.
 */
#include "pages/traffic_chart.h"

#include <algorithm>
#include <cstdint>

#include "platform/text/human_bytes.h"

namespace pages {

namespace {

constexpr int kBarWidth = 8;
constexpr int kGap = 2;
constexpr int kHeight = 60;

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string trafficChartHtml(const std::vector<store::TrafficDay>& days) {
  std::int64_t total = 0, bytes = 0, most = 0;
  for (const auto& d : days) {
    total += d.Requests;
    bytes += d.Bytes;
    most = std::max(most, d.Requests);
  }
  // Each day takes a bar and its gap, 10 pixels, so 30 days make a chart 300 wide; no days make it
  // 0 wide.
  const int width = static_cast<int>(days.size()) * (kBarWidth + kGap);
  const std::string summary = plural(total, "request", "requests") + " (" + text::humanBytes(bytes) + ") in the last " +
                              std::to_string(days.size()) + " days";
  std::string out;
  out += "<figure class=\"traffic\" id=\"traffic\">\n";
  out += "  <svg class=\"traffic-chart\" role=\"img\" aria-labelledby=\"traffic-title\" width=\"" +
         std::to_string(width) + "\" height=\"" + std::to_string(kHeight) + "\" viewBox=\"0 0 " +
         std::to_string(width) + " " + std::to_string(kHeight) + "\">\n";
  out += "    <title id=\"traffic-title\">Requests per day: " + summary + "</title>\n";
  int x = 0;
  for (const auto& d : days) {
    // A day with traffic shows at least one pixel; the tallest bar fills the chart.
    const int h = d.Requests == 0 ? 0
                                  : std::max<int>(1, static_cast<int>(d.Requests * kHeight / std::max<std::int64_t>(most, 1)));
    // SVG counts y from the top, so a bar starts at kHeight - h to stand on the base line. With 40
    // requests on the busiest day, a day with 10 gets h = 10 * 60 / 40 = 15 and y = 45.
    out += "    <rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kHeight - h) + "\" width=\"" +
           std::to_string(kBarWidth) + "\" height=\"" + std::to_string(h) + "\"><title>" + d.Date + ": " +
           plural(d.Requests, "request", "requests") + "</title></rect>\n";
    x += kBarWidth + kGap;
  }
  // The base line shows the days without traffic as days.
  out += "    <line class=\"traffic-base\" x1=\"0\" y1=\"" + std::to_string(kHeight) + "\" x2=\"" + std::to_string(width) +
         "\" y2=\"" + std::to_string(kHeight) + "\"></line>\n";
  out += "  </svg>\n";
  out += "  <figcaption class=\"muted\">Traffic: <span id=\"traffic-total\">" + summary + "</span></figcaption>\n";
  out += "</figure>";
  return out;
}

http::asio::awaitable<std::string> trafficChart(const foundation::Context& ctx, std::string_view id) {
  auto days = co_await store::trafficDays(*ctx.Pool, id, kTrafficChartDays);
  if (!days) co_return std::string();
  co_return trafficChartHtml(*days);
}

}  // namespace pages
