// The artifact page's traffic chart: requests per day over the last 30
// days as a small server-rendered SVG bar chart with its total, readable
// without script and labelled for screen readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "store/traffic.h"

namespace pages {

inline constexpr int kTrafficChartDays = 30;

// The chart's HTML (a figure holding the SVG and its caption). It is built
// from numbers and dates alone: nothing in it comes from a request.
std::string trafficChartHtml(const std::vector<store::TrafficDay>& days);

// The chart of artifact `id`; empty when the traffic could not be read, so
// that the page renders without it.
http::asio::awaitable<std::string> trafficChart(const foundation::Context& ctx, std::string_view id);

}  // namespace pages
