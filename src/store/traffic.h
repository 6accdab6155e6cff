// Requests and bytes served per artifact and day. Each event loop counts in
// a table of its own; flush() adds what all of them counted to PostgreSQL
// in one statement (main calls it every few seconds and at stop), which
// also removes the days past kTrafficDaysKept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/api.h"
#include "foundation/context.h"
#include "platform/http/message.h"

namespace store {

inline constexpr int kTrafficDaysKept = 90;

struct TrafficDay {
  std::string Date;  // YYYY-MM-DD (UTC)
  std::int64_t Requests = 0;
  std::int64_t Bytes = 0;
};

// The last `days` days up to today (UTC) of artifact `id`, oldest first,
// days without traffic as zeros.
http::asio::awaitable<std::expected<std::vector<TrafficDay>, pg::Error>> trafficDays(pg::Querier& q,
                                                                                     std::string_view id, int days);

class Traffic {
 public:
  explicit Traffic(foundation::Context& ctx) : ctx_(ctx) {}

  // One answer of artifact `id` (canonical) with `bytes` of body, counted on
  // the calling thread.
  static void count(std::string_view id, std::uint64_t bytes);
  // Adds what was counted since the last flush; what a failed flush took is lost.
  http::asio::awaitable<void> flush();

  // GET /api/artifacts/{id}/traffic?days=N (1-90, default 30).
  http::asio::awaitable<void> apiTraffic(http::Request& req, http::Response& res, const accounts::User& user);

 private:
  foundation::Context& ctx_;
};

}  // namespace store
