#include "store/user_quota.h"

namespace store {

std::string userQuotaSQL(int idParam, int defaultParam) {
  // The scalar subquery gives NULL, so the default, when there is no row.
  return "COALESCE((SELECT quota_bytes FROM users WHERE id = $" + std::to_string(idParam) + "), $" +
         std::to_string(defaultParam) + "::bigint)";
}

http::asio::awaitable<std::expected<std::int64_t, pg::Error>> userQuotaBytes(const foundation::Context& s,
                                                                             pg::Querier& q, std::int64_t userID) {
  auto row = co_await q.queryRow("SELECT " + userQuotaSQL(1, 2), userID, s.Config.UserQuotaBytes);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

}  // namespace store
