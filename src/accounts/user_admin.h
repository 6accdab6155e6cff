// The rules every administrator's change to an account keeps (handlers of
// accounts and of the store's user removal): changes take turns, nobody
// disables, demotes or removes themself, and one active administrator is
// always left.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace accounts {

// The transaction-level advisory lock ("admins" in ASCII) that changes of
// accounts by administrators take in turn, so that two of them cannot each
// remove the other and leave none.
inline constexpr std::int64_t kAccountChangeLockKey = 0x61646d696e73;

inline constexpr std::string_view kSelfChangeRefused = "administrators cannot disable, demote or remove themselves";
inline constexpr std::string_view kLastAdminRefused =
    "the last active administrator cannot be disabled, demoted or removed";

// The account as the change finds it, under its row lock.
struct AccountRow {
  bool IsAdmin = false;
  bool Disabled = false;
};

// Takes the lock of account changes on `tx`, then the target's row lock
// (which waits for the owner's uploads); none when there is no such user.
boost::asio::awaitable<std::expected<std::optional<AccountRow>, pg::Error>> lockAccount(pg::Querier& tx,
                                                                                        std::int64_t userID);

// Whether an active administrator other than `userID` remains.
boost::asio::awaitable<std::expected<bool, pg::Error>> otherActiveAdmin(pg::Querier& tx, std::int64_t userID);

// A decimal user id as the path wrote it; anything else names no user.
std::optional<std::int64_t> parseUserID(std::string_view s);

}  // namespace accounts
