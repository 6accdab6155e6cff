/*
 * Parses a user id, locks the account for a change and checks for another active administrator,
 * the last two on the caller's transaction.
 */
#include "accounts/user_admin.h"

#include <charconv>

namespace accounts {

boost::asio::awaitable<std::expected<std::optional<AccountRow>, pg::Error>> lockAccount(pg::Querier& tx,
                                                                                        std::int64_t userID) {
  // Held until the transaction ends, so the next change sees this one's outcome.
  auto locked = co_await tx.exec("SELECT pg_advisory_xact_lock($1::bigint)", kAccountChangeLockKey);
  if (!locked) co_return std::unexpected(locked.error());
  auto row = co_await tx.queryRow("SELECT is_admin, disabled FROM users WHERE id = $1 FOR UPDATE", userID);
  if (!row && row.error().noRows) co_return std::nullopt;
  if (!row) co_return std::unexpected(row.error());
  co_return AccountRow{row->boolean(0), row->boolean(1)};
}

boost::asio::awaitable<std::expected<bool, pg::Error>> otherActiveAdmin(pg::Querier& tx, std::int64_t userID) {
  // Locks nothing itself: the answer stays true only under lockAccount's advisory lock, taken
  // earlier on `tx`.
  auto row = co_await tx.queryRow("SELECT EXISTS(SELECT 1 FROM users WHERE is_admin AND NOT disabled AND id <> $1)",
                                  userID);
  if (!row) co_return std::unexpected(row.error());
  co_return row->boolean(0);
}

std::optional<std::int64_t> parseUserID(std::string_view s) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  // "12x" stops before the end and is refused, as are "", "0", "-5" and overflow.
  if (ec != std::errc{} || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace accounts
