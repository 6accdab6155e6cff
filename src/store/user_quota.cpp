#include "store/user_quota.h"

namespace store {

http::asio::awaitable<std::expected<std::int64_t, pg::Error>> userQuotaBytes(const foundation::Context& s,
                                                                             pg::Querier& q, std::int64_t userID) {
  // The scalar subquery makes one row whether or not the user has one.
  auto row = co_await q.queryRow("SELECT COALESCE((SELECT quota_bytes FROM users WHERE id = $1), $2::bigint)", userID,
                                 s.Config.UserQuotaBytes);
  if (!row) co_return std::unexpected(row.error());
  co_return row->int64(0);
}

}  // namespace store
